#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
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
    bool waitForLine(const QString& line, int timeoutMs = 5000);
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
