#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "system/bridge_lines.hpp"
#include "system/transports.hpp"
#include "ui/bridge_follow_watch.hpp"
#include "ui/off_thread.hpp"
#include "ui/page_services.hpp"

class QFrame;
class QLabel;
class QListView;
class QPushButton;
class QTimer;

namespace dudirid {

class StatusLine;
class TextArea;
class TransportProbes;
class VerdictList;

// The Bridges page: the pluggable transports and their programs, the bridge
// lines pasted in with a verdict on each as it is typed, and the bridges
// block of the live torrc, applied or turned off, after which tor is
// followed until it says how the bridges went. Its widgets are made when the
// page is first needed; every handler makes sure of that first. The lines
// are checked beside the window, which keeps answering while thousands of
// them are; a check of a text that has changed since is dropped.
class BridgesTab : public QWidget {
    Q_OBJECT
  public:
    struct Settings {
        // Every transport a line may name; the listed ones get a row.
        std::vector<Transport> transports = known_transports();
        // Where tor is followed after Apply (the torrc, the defaults file,
        // the control password).
        BridgeFollowWatch::Config follow;
        // The pause in typing after which the lines are checked.
        std::chrono::milliseconds debounce{300};
    };
    BridgesTab(QWidget* parent, PageServices services, Settings settings);
    ~BridgesTab() override;

    // Makes the page's widgets, once.
    void build();

    // Each of these three starts a flow and returns at its first wait;
    // nothing while another flow runs.
    // "Install" of a transport's Debian package: the Main page's install.
    void install_package(const std::string& package);
    // "Apply": the lines into the live torrc's bridges block, then tor is
    // restarted and followed. With verdicts of an older text on show, it
    // goes on once the lines as they are now have been checked.
    void apply_bridges();
    // "Turn off": the bridges block out of the live torrc, then tor is
    // restarted.
    void turn_off_bridges();
    // Starts the check of the pasted lines now rather than after the pause
    // in typing (unless it is already under way or done).
    void check_lines_now();

    // What each line's verdict says, in order (as shown).
    QStringList verdict_texts() const;
    // Whether the verdicts shown are those of the lines as they are now.
    bool verdicts_current() const;
    // Whether a follow-up of tor is under way.
    bool following() const;

  signals:
    // The verdicts on the lines as they are now are on show (again, when a
    // transport program has answered).
    void verdicts_shown();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // What the files say of a transport program a line needs.
    struct ProgramFacts {
        bool installed = false;
        std::optional<bool> apparmor_allows;
    };
    // The check of one text, made off the GUI thread: the line checker's
    // verdicts and the facts of each program they need. `generation` names
    // the text.
    struct Checked {
        std::uint64_t generation = 0;
        std::vector<BridgeCheck> checks;
        std::map<std::string, ProgramFacts> programs;
    };
    // One pasted line's verdict, the program's own checks included.
    struct Verdict {
        const BridgeCheck* check;  // in checked_
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
        std::string checking;  // the program whose answer is awaited
    };
    // The page's two cards, made by build() in this order.
    QFrame* make_transports_card(QWidget* content);
    QFrame* make_lines_card(QWidget* content);
    const Transport* transport(const std::string& name) const;
    void refresh_transports();
    // The lines are to be checked again (they changed, or a program was
    // installed): a check under way is of an older text.
    void lines_changed();
    void check_ended(Checked checked);
    void make_verdicts();
    void show_verdicts();
    QString verdict_text(const Verdict& v, const char** style) const;
    void refresh_outside(bool fill_lines = false);
    void show_outside();
    // Why the bridges block cannot be placed: nothing was changed.
    void show_unplaced(const QString& why);
    void start_follow(std::vector<BridgeLine> bridges, std::vector<std::string> refused);
    void stop_follow();
    void show_follow(const FollowReport& report, bool done);
    void set_result(const QString& text, const char* style);

    struct TransportRow {
        const Transport* transport;
        QLabel* program = nullptr;
        QLabel* check = nullptr;
        QPushButton* install = nullptr;  // on the first row of its package
    };

    PageServices services_;
    Settings settings_;
    bool built_ = false;
    // The transport programs are asked once the page is first shown, not
    // at every start of the program.
    bool shown_ = false;
    TransportProbes* probes_ = nullptr;
    std::vector<TransportRow> rows_;
    TextArea* lines_ = nullptr;
    QTimer* debounce_ = nullptr;
    VerdictList* verdict_list_ = nullptr;
    // The text as it is now; the newest text whose check was asked for
    // (under way or waiting), and the check shown.
    std::uint64_t generation_ = 0;
    std::uint64_t checking_ = 0;
    Checked checked_;
    // Apply was pressed while the verdicts shown were of an older text.
    bool apply_waiting_ = false;
    std::vector<Verdict> verdicts_;
    QLabel* outside_ = nullptr;
    std::vector<std::string> outside_lines_;
    QString unplaced_;  // why the block cannot be placed, or empty
    StatusLine* result_ = nullptr;
    QLabel* bridge_states_ = nullptr;
    BridgeFollowWatch* watch_ = nullptr;
    // One check at a time: the newest text asked for meanwhile is checked
    // after the one under way, whose result is then dropped.
    OffThread checker_;
};

}  // namespace dudirid
