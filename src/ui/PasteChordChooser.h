#pragma once

#include <QWidget>

class QComboBox;

// A row with the chord that pastes into a window the session does not name (GNOME tells no
// program which window is in front, so a terminal there cannot be recognised): Ctrl+V, or a
// terminal's Ctrl+Shift+V or Shift+Insert. The choice is stored in the user defaults at once.
class PasteChordChooser : public QWidget {
    Q_OBJECT
public:
    explicit PasteChordChooser(QWidget* parent = nullptr);

    QComboBox* comboBox() const { return m_combo; }

private:
    QComboBox* m_combo;
};
