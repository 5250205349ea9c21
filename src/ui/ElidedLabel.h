#pragma once

#include <QWidget>

// Text that wraps over at most maxLines lines and is cut with "…" at the end of the last one.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    ElidedLabel(int maxLines, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return m_text; }
    // The lines as they are drawn at the current width (the last one possibly cut).
    QStringList displayedLines() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList layoutLines(int width) const;

    int m_maxLines;
    QString m_text;
};
