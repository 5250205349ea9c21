#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include "TestSupport.h"
#include "WaitUntil.h"

// The clipboard as an outside client (xclip) reads it: every MIME format and its bytes.
QMap<QString, QByteArray> readClipboardWithXclip();

// A foreign application with one focused line edit (tests/tools/x11_target_window).
class TargetWindow {
public:
    explicit TargetWindow(const QString& title, const QString& geometry = {});
    ~TargetWindow();

    bool started() const { return m_windowId != 0; }
    quint64 windowId() const { return m_windowId; }
    qint64 pid() const { return m_pid; }
    void send(const QString& command);
    bool waitForLine(const QString& line, int timeoutMs = TestEnv::kWaitMs);
    bool saw(const QString& line) const { return m_lines.contains(line); }
    QStringList lines() const { return m_lines; }
    void kill();

private:
    void readOutput();

    QProcess m_process;
    QByteArray m_pending;
    QStringList m_lines;
    quint64 m_windowId = 0;
    qint64 m_pid = 0;
};

// The selection as an outside client (xclip) reads one of its targets: raw bytes.
QByteArray readSelectionWithXclip(const QString& selection, const QString& target);
// Only the MIME types of a snapshot (what readClipboardWithXclip lists).
QMap<QString, QByteArray> mimeFormatsOnly(const QMap<QString, QByteArray>& formats);

// Another client that owns a selection with one target, as a user's copy in some application:
// xclip in the foreground, which ends when it loses the selection.
class XclipOwner {
public:
    XclipOwner(const QString& selection, const QString& target, const QByteArray& bytes);
    ~XclipOwner();
    // Whether xclip owns the selection now (it answers its own target).
    bool owns() const;
    bool running() const { return m_process.state() != QProcess::NotRunning; }

private:
    QString m_selection;
    QString m_target;
    QByteArray m_bytes;
    QString m_file;
    QProcess m_process;
};

// A real xterm (WM_CLASS "xterm", "XTerm") whose shell writes everything it receives on stdin
// to a file, byte by byte.
class XtermWindow {
public:
    XtermWindow();
    ~XtermWindow();
    bool started() const { return m_windowId != 0; }
    quint64 windowId() const { return m_windowId; }
    QByteArray received() const;
    void kill();

private:
    QProcess m_process;
    QString m_dir;
    quint64 m_windowId = 0;
};

// The server's keyboard: its layout (setxkbmap) and its keymap as xmodmap prints it.
bool setKeyboardLayout(const QString& layout);
QString keymapDump();
