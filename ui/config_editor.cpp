#include "ui/config_editor.hpp"

#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "ui/theme.hpp"

namespace dudirid {

namespace {

// Which character a stand-in was loaded for, on the stand-in's own format.
constexpr int ORIGINAL_PROPERTY = QTextFormat::UserProperty + 1;

}  // namespace

ConfigEditor::ConfigEditor(QWidget* parent, const Colors& colors, int lines)
    : TextArea(parent, colors, lines) {
    stand_in_format_ = currentCharFormat();
    stand_in_format_.setForeground(colors[Color::DANGER]);
    // Typing next to a stand-in must not take over its format, or typed
    // text would be marked as loaded.
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        if (currentCharFormat().hasProperty(ORIGINAL_PROPERTY))
            setCurrentCharFormat(plain_format());
    });
}

char16_t ConfigEditor::stand_in_for(char16_t c) {
    switch (c) {
        case 0x2028:        // line separator: shown as a line break
            return 0x2424;  // ␤
        case 0x2029:        // paragraph separator: becomes a block break
            return 0x00B6;  // ¶
        case 0xFDD0:        // Qt's frame markers: become block breaks
        case 0xFDD1:
            return 0x25C7;  // ◇
        default:
            return 0;
    }
}

void ConfigEditor::load_file_text(std::string_view utf8) {
    // QString::fromUtf8 would drop a leading byte-order mark.
    QStringDecoder decode(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    const QString text = decode(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
    replace_all(QString());
    QTextCursor cursor(document());
    qsizetype from = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const char16_t stand_in = i < text.size() ? stand_in_for(text[i].unicode()) : 0;
        if (i < text.size() && stand_in == 0)
            continue;
        if (i > from)
            cursor.insertText(text.mid(from, i - from), plain_format());
        if (i < text.size()) {
            QTextCharFormat format = stand_in_format_;
            format.setProperty(ORIGINAL_PROPERTY, int(text[i].unicode()));
            cursor.insertText(QString(QChar(stand_in)), format);
        }
        from = i + 1;
    }
    setCurrentCharFormat(plain_format());
}

std::string ConfigEditor::file_text() const {
    QString out;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (block != document()->begin())
            out += u'\n';
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QString text = fragment.text();
            const QVariant original = fragment.charFormat().property(ORIGINAL_PROPERTY);
            if (original.isValid()) {
                const auto c = char16_t(original.toInt());
                text.replace(QChar(stand_in_for(c)), QChar(c));
            } else {
                // A line break typed with Shift+Enter is a line break in the
                // file.
                text.replace(QChar::LineSeparator, u'\n');
            }
            out += text;
        }
    }
    return out.toStdString();
}

}  // namespace dudirid
