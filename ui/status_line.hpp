#pragma once

#include <QLabel>
#include <QString>

namespace dudirid {

// One line of Muted plain text that never widens the window: when it does
// not fit, it ends in "…", and the whole text is the tooltip and the
// accessible description. Line breaks in the text show as blanks.
class StatusLine : public QLabel {
  public:
    explicit StatusLine(QWidget* parent);
    void set_full_text(const QString& text);
    const QString& full_text() const { return full_; }

    // The longest start of `text` that, followed by "…", fits in `width`
    // pixels of `metrics` ("…" alone when none does); `text` itself when it
    // fits whole.
    static QString elided(const QString& text, const QFontMetrics& metrics, int width);

    // One text line high whatever the text; as wide as the whole text, but
    // content with any width.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void show_elided();

    QString full_;
};

}  // namespace dudirid
