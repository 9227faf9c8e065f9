#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <vector>

class QFrame;
class QHBoxLayout;
class QVBoxLayout;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// The shared widgets every page builds with: text areas, cards, layouts,
// labels, buttons and their named styles.
namespace dudirid {

class Colors;

// A scrolled multi-line text area: wraps at any character, asks for a height
// of `lines` text lines, draws its text in fg and its insertion cursor in
// accent. Text the program puts in goes through replace_all() (or a
// subclass's own insertion) so it keeps the fg colour. Its scroll-bar
// policies are fixed: vertical always on, horizontal off.
class TextArea : public QPlainTextEdit {
    Q_OBJECT
  public:
    // `document`, when given, replaces the default one and becomes a child.
    TextArea(QWidget* parent, const Colors& colors, int lines, QTextDocument* document = nullptr);
    QSize sizeHint() const override;
    int requested_lines() const { return lines_; }

    // Deletes everything, then inserts `text` at the start.
    void replace_all(const QString& text);

  protected:
    // The format of the text the program puts in.
    const QTextCharFormat& plain_format() const { return text_format_; }

  private:
    int lines_;
    QTextCharFormat text_format_;
};

// Frames and the card idiom: an outer Card frame holding an inner Card frame
// 12 px in from every side.
QFrame* make_frame(QWidget* parent, const char* named_style = nullptr);
struct Card {
    QFrame* outer;
    QFrame* inner;
};
Card make_card(QWidget* parent);

// Tab content: a plain frame that fills `tab`, 12 px in from each edge and
// growing with it. Returns the column its cards go into (its parent widget
// is the frame).
QVBoxLayout* make_tab_content(QWidget* tab, int spacing);
// Column and row layouts without margins of their own.
QVBoxLayout* column_layout(QWidget* widget, int spacing);
QHBoxLayout* row_layout(QWidget* widget, int spacing);

QLabel* make_label(QWidget* parent, const QString& text, const char* named_style = nullptr);
// Changes the named style of a widget already shown ("" for none): the style
// sheet picks the colour by it, so the widget is styled again.
void set_style(QWidget* widget, const char* named_style);
QPushButton* make_button(QWidget* parent, const QString& text, const char* named_style = nullptr);

// The "Show" check box beside a masked entry: checked, the entry shows its
// text (and can be copied from); unchecked, the default, it is masked.
QCheckBox* make_show_toggle(QWidget* parent, QLineEdit* entry, const QString& accessible_name);

// Widgets made inside a page that is already on screen (it was just
// switched to) stay hidden until shown: shows the page's direct children.
void show_late_children(QWidget* page);

// Card headings: proportional, 12 points scaled, bold.
QLabel* make_heading(QWidget* parent, const QString& text);

// White space at the end removed: blanks, tabs and line breaks.
QString rstripped(const QString& text);
QString stripped(const QString& text);

}  // namespace dudirid
