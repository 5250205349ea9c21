#pragma once

#include <QDialog>

class QTextBrowser;

// The German help page, one document with a section per topic. Where the system would offer a
// settings pane (keyboard access, sending keys, voices), the program opens this page at the
// section that explains the step.
class HelpDialog : public QDialog {
    Q_OBJECT
public:
    explicit HelpDialog(QWidget* parent = nullptr);

    // Shows the dialog (raised) and scrolls to the section's anchor.
    void showSection(const QString& anchor);
    QString currentSection() const { return m_section; }
    // The anchors the page offers, in document order.
    QStringList sections() const;
    QString html() const;

    // The page with the real folders of this user filled in.
    static QString pageHtml();

private:
    QTextBrowser* m_browser;
    QString m_section;
    QString m_shownHtml;
};
