// The program's marked blocks in torrc: found, replaced and removed only
// where their marker lines leave no doubt, every other byte kept.

#include <QtTest>
#include <functional>

#include "system/failure.hpp"
#include "system/marked_blocks.hpp"

using namespace dudirid;

namespace {

// Each marker carries its own line feed, so rows can be built by joining strings, and the line
// numbers they expect count one line per marker.
const std::string B = "#Dudirid Bridges\n";
const std::string E = "#Dudirid Bridges End\n";
// Put together from B and E, which have to stay above it: constants in one source file are set up
// in the order they are written.
const std::string NEW = B + "Bridge NEW\n" + E;

// Copies by length without decoding, so bytes that are not valid UTF-8, such as \xe9, reach the
// comparison unchanged.
QByteArray bytes(const std::string& s) {
    return QByteArray::fromStdString(s);
}

// Flattens each line to "LINE:TEXT" so that one comparison checks number, text and order together.
QStringList unplaced_of(const BlockPlace& place) {
    QStringList out;
    for (const NumberedLine& line : place.unplaced)
        out << QString::number(line.line_no) + u':' + QString::fromStdString(line.text);
    return out;
}

}  // namespace

// Qt Test pairs slots by name: X_data fills the table, then X runs once for each row. Renaming one
// means renaming the other.
class TestMarkedBlocks : public QObject {
    Q_OBJECT

  private slots:
    void bridges_block_data() {
        QTest::addColumn<QByteArray>("torrc");
        QTest::addColumn<QStringList>("unplaced");  // "LINE:TEXT"; any: nothing is changed
        QTest::addColumn<QByteArray>("block");      // the block found; empty: none
        QTest::addColumn<QByteArray>("replaced");   // with NEW in its place
        QTest::addColumn<QByteArray>("removed");
        const std::string old = B + "Bridge OLD\n" + E;
        // With no block, with_block adds NEW after one empty line, and without_block gives the
        // text back as it was.
        QTest::newRow("no block") << bytes("A 1\n") << QStringList{} << QByteArray()
                                  << bytes("A 1\n\n" + NEW) << bytes("A 1\n");
        // The empty line before the block is not part of it, so it outlives both replacing and
        // removing.
        QTest::newRow("one good block")
            << bytes("A 1\n\n" + old + "B 2\n") << QStringList{} << bytes(old)
            << bytes("A 1\n\n" + NEW + "B 2\n") << bytes("A 1\n\nB 2\n");
        // Blanks beside a marker still leave it alone on its line, and they belong to the block.
        // The last line has no line feed, so the block runs to the end of the text and removing it
        // leaves nothing.
        QTest::newRow("markers with blanks around them")
            << bytes("  #Dudirid Bridges \nBridge OLD\n\t#Dudirid Bridges End") << QStringList{}
            << bytes("  #Dudirid Bridges \nBridge OLD\n\t#Dudirid Bridges End") << bytes(NEW)
            << QByteArray();
        // The CR LF after the end marker goes with the block, while the lines outside keep theirs.
        // NEW goes in with its own plain line feeds, so the result has mixed line ends.
        QTest::newRow("Latin-1 and CR LF outside the block")
            << bytes(
                   "A caf\xe9\r\n\r\n#Dudirid Bridges\r\nBridge OLD\r\n#Dudirid Bridges "
                   "End\r\nB \xff\r\n")
            << QStringList{} << bytes("#Dudirid Bridges\r\nBridge OLD\r\n#Dudirid Bridges End\r\n")
            << bytes("A caf\xe9\r\n\r\n" + NEW + "B \xff\r\n")
            << bytes("A caf\xe9\r\n\r\nB \xff\r\n");
        // Either begin line could be the real one, so the end line is reported as well, though it
        // occurs once.
        QTest::newRow("two begin lines")
            << bytes(B + "Bridge X\n" + B + "Bridge Y\n" + E)
            << QStringList{"1:#Dudirid Bridges", "3:#Dudirid Bridges", "5:#Dudirid Bridges End"}
            << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("two blocks") << bytes(old + old)
                                    << QStringList{"1:#Dudirid Bridges", "3:#Dudirid Bridges End",
                                                   "4:#Dudirid Bridges", "6:#Dudirid Bridges End"}
                                    << QByteArray() << QByteArray() << QByteArray();
        // The block is not taken to run to the end of the file, which would swallow the user's
        // notes after it.
        QTest::newRow("begin without end")
            << bytes("A 1\n" + B + "Bridge X\n# my own notes\n")
            << QStringList{"2:#Dudirid Bridges"} << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("end without begin")
            << bytes("A 1\n" + E) << QStringList{"2:#Dudirid Bridges End"} << QByteArray()
            << QByteArray() << QByteArray();
        QTest::newRow("end before begin")
            << bytes(E + "A 1\n" + B) << QStringList{"1:#Dudirid Bridges End", "3:#Dudirid Bridges"}
            << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("marker not alone on its line")
            << bytes("UseBridges 1 #Dudirid Bridges\n" + old)
            << QStringList{"1:UseBridges 1 #Dudirid Bridges", "2:#Dudirid Bridges",
                           "4:#Dudirid Bridges End"}
            << QByteArray() << QByteArray() << QByteArray();
        // The reported text ends at "mine": the line's CR is left out as well as its line feed.
        QTest::newRow("end marker in a comment")
            << bytes(B + "Bridge X\n#Dudirid Bridges End # mine\r\n")
            << QStringList{"1:#Dudirid Bridges", "3:#Dudirid Bridges End # mine"} << QByteArray()
            << QByteArray() << QByteArray();
        QTest::newRow("hand-written marker above the user's lines")
            << bytes(
                   "#Dudirid Bridges\nExitNodes {de}\nStrictNodes 1\nHiddenServiceDir "
                   "/var/lib/tor/hs/\nHiddenServicePort 80 127.0.0.1:8080\n\n" +
                   old)
            << QStringList{"1:#Dudirid Bridges", "7:#Dudirid Bridges", "9:#Dudirid Bridges End"}
            << QByteArray() << QByteArray() << QByteArray();
    }
    void bridges_block() {
        QFETCH(QByteArray, torrc);
        QFETCH(QStringList, unplaced);
        QFETCH(QByteArray, block);
        QFETCH(QByteArray, replaced);
        QFETCH(QByteArray, removed);
        const std::string text = torrc.toStdString();
        const BlockPlace place = find_block(text, BRIDGES_BLOCK);
        QCOMPARE(unplaced_of(place), unplaced);
        // Rows with unplaced lines have an empty block, so this also checks that a doubtful block
        // is never reported as found.
        QCOMPARE(place.found, !block.isEmpty());
        // begin and end are byte offsets, with end just past the block's last line feed. In "one
        // good block" the 5 bytes of "A 1\n\n" come first and the block has 49, so begin is 5 and
        // end is 54.
        if (place.found)
            QCOMPARE(bytes(text.substr(place.begin, place.end - place.begin)), block);
        if (!unplaced.isEmpty()) {
            // Nothing is changed, and the refusal names every line in the way.
            for (const auto& change :
                 {std::function<void()>([&] { with_block(text, BRIDGES_BLOCK, NEW); }),
                  std::function<void()>([&] { without_block(text, BRIDGES_BLOCK); })}) {
                try {
                    change();
                    // Reached only if the call did not throw; QFAIL then leaves the whole test
                    // function for this row.
                    QFAIL("changed a block that cannot be placed");
                } catch (const Failure& e) {
                    const QString why = QString::fromUtf8(e.what());
                    for (const NumberedLine& line : place.unplaced)
                        QVERIFY2(why.contains(QStringLiteral("\nLine ") +
                                              QString::number(line.line_no) + QStringLiteral(": ") +
                                              QString::fromStdString(line.text) + u'\n'),
                                 e.what());
                }
            }
            // The last two columns are empty in these rows and hold no expected result, so the
            // checks below must not run.
            return;
        }
        if (!replaced.isEmpty())
            QCOMPARE(bytes(with_block(text, BRIDGES_BLOCK, NEW)), replaced);
        // No test for empty here: an empty result is a real expectation when the block was the
        // whole file.
        QCOMPARE(bytes(without_block(text, BRIDGES_BLOCK)), removed);
    }

    void unplaced_text_names_the_lines() {
        const std::string torrc = "#Dudirid Bridges\nExitNodes {de}\n\n" + B + "Bridge X\n" + E;
        QCOMPARE(unplaced_text(find_block(torrc, BRIDGES_BLOCK), BRIDGES_BLOCK),
                 std::string("It is not clear which lines of torrc are the program's bridges "
                             "block: it is the line \"#Dudirid Bridges\" and, after it, the line "
                             "\"#Dudirid Bridges End\", each once and alone on its line. These "
                             "lines do not fit that:\nLine 1: #Dudirid Bridges\nLine 4: #Dudirid "
                             "Bridges\nLine 6: #Dudirid Bridges End\nNothing was changed; mend "
                             "torrc in the editor first."));
    }

    // The control password's block has no end line: it is only found.
    void block_without_end_line_data() {
        QTest::addColumn<QByteArray>("torrc");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QStringList>("unplaced");
        const std::string block =
            "#Dudirid Custom Configuration\nHashedControlPassword 16:AB\nCookieAuthentication 0\n";
        QTest::newRow("none") << bytes("A 1\n") << false << QStringList{};
        QTest::newRow("one") << bytes("A 1\n\n" + block) << true << QStringList{};
        QTest::newRow("two") << bytes(block + "\n" + block) << false
                             << QStringList{"1:#Dudirid Custom Configuration",
                                            "5:#Dudirid Custom Configuration"};
        QTest::newRow("in a comment") << bytes("# see #Dudirid Custom Configuration\n") << false
                                      << QStringList{"1:# see #Dudirid Custom Configuration"};
        // Marker text is matched by case, so this is an ordinary comment: neither a block nor a
        // line in the way.
        QTest::newRow("in other case")
            << bytes("#dudirid custom configuration\n") << false << QStringList{};
    }
    void block_without_end_line() {
        QFETCH(QByteArray, torrc);
        QFETCH(bool, found);
        QFETCH(QStringList, unplaced);
        const BlockPlace place = find_block(torrc.toStdString(), CONTROL_BLOCK);
        QCOMPARE(place.found, found);
        QCOMPARE(unplaced_of(place), unplaced);
    }

    // Only line feeds are added: one empty line before the block.
    void appended_data() {
        QTest::addColumn<QByteArray>("torrc");
        QTest::addColumn<QByteArray>("expected");
        // Empty text is treated like a line without its end: one line feed to end it and one for
        // the empty line.
        QTest::newRow("empty") << QByteArray() << bytes("\n\n" + NEW);
        QTest::newRow("no final line feed") << bytes("A 1") << bytes("A 1\n\n" + NEW);
        QTest::newRow("final line feed") << bytes("A 1\n") << bytes("A 1\n\n" + NEW);
        QTest::newRow("empty line at the end") << bytes("A 1\n\n") << bytes("A 1\n\n" + NEW);
        // A last line of only blanks counts as the empty line, so nothing is added and its blanks
        // stay.
        QTest::newRow("blank line at the end")
            << bytes("A 1 \t\n \t\n") << bytes("A 1 \t\n \t\n" + NEW);
        // The added line feed is plain even where the file uses CR LF.
        QTest::newRow("CR LF") << bytes("A caf\xe9\r\n") << bytes("A caf\xe9\r\n\n" + NEW);
    }
    void appended() {
        QFETCH(QByteArray, torrc);
        QFETCH(QByteArray, expected);
        // The namespace is needed because this slot has the same name and would hide the function
        // under test.
        QCOMPARE(bytes(dudirid::appended(torrc.toStdString(), NEW)), expected);
    }
};

QTEST_MAIN(TestMarkedBlocks)
#include "test_marked_blocks.moc"
