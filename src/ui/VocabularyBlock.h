#pragma once

#include <QGroupBox>
#include <QStringList>

class QLabel;
class QLineEdit;
class QPushButton;
class SprechwerkApp;

// The vocabulary block: the user's replacements, each removable, and the form for a new one.
// The two fields of the form are this block's own state.
class VocabularyBlock : public QGroupBox {
    Q_OBJECT
public:
    explicit VocabularyBlock(SprechwerkApp* app, QWidget* parent = nullptr);

    // The patterns of a new vocabulary entry: split at "," ";" and line feeds, trimmed,
    // empty pieces dropped, order kept.
    static QStringList splitPatterns(const QString& text);
    // A window that is closed and opened again starts with an empty form.
    void resetLocalState();

private:
    void rebuildEntries();
    void updateAddButton();
    void addEntry();

    SprechwerkApp* m_app;
    QLabel* m_notice = nullptr;
    QLabel* m_noEntries = nullptr;
    QWidget* m_entries = nullptr;
    QLineEdit* m_newPatterns = nullptr;
    QLineEdit* m_newReplacement = nullptr;
    QPushButton* m_addButton = nullptr;
};
