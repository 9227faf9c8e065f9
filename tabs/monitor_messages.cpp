/*
 * Turns the stored tor messages into table cells and hides the rows the user did not ask for. add
 * puts a message into the store and tells the views about it, data and headerData give the cells,
 * and LogFilter reads the store itself through its source model instead of asking for cells. A
 * model row number is the place in the store's deque, so a change to the rows has to go through
 * add or clear, which send the matching signals.
 */
#include "tabs/monitor_messages.hpp"

#include <QColor>

namespace dudirid {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A count of 3 gives "×3"; a message that came once leaves the cell empty.
QString repeats(const LogRow& row) {
    return row.count > 1 ? QStringLiteral("\u00d7") + QString::number(row.count) : QString();
}

}  // namespace

LogRowsModel::LogRowsModel(const Colors& colors, std::size_t max_rows, QObject* parent)
    : QAbstractTableModel(parent), colors_(colors), rows_(max_rows) {}

int LogRowsModel::rowCount(const QModelIndex& parent) const {
    // A valid parent asks for the children of a cell. A flat table answers 0, or a tree view would
    // look for rows below each row.
    return parent.isValid() ? 0 : int(rows_.rows().size());
}

int LogRowsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant LogRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || std::size_t(index.row()) >= rows_.rows().size())
        return {};
    const LogRow& row = rows_.rows()[std::size_t(index.row())];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case Time:
                return q(row.time);
            case Severity:
                return QString::fromLatin1(severity_word(row.severity));
            case Message:
                return q(row.text);
            case Repeats:
                return repeats(row);
            default:
                return {};
        }
    }
    if (role == Qt::ForegroundRole) {
        // Severity is tested before history, so an old warning still stands out. Only a live row
        // between Info and Warn keeps the view's own colour.
        if (row.severity >= LogSeverity::Warn)
            return style_color(colors_, "Danger");
        if (row.history || row.severity <= LogSeverity::Info)
            return style_color(colors_, "Muted");
        return {};
    }
    if (role == Qt::AccessibleTextRole)
        return row_text(row);
    return {};
}

QVariant LogRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
        case Time:
            return QStringLiteral("Time");
        case Severity:
            return QStringLiteral("Severity");
        case Message:
            return QStringLiteral("Message");
        case Repeats:
            return QStringLiteral("Repeats");
        default:
            return {};
    }
}

QString LogRowsModel::row_text(const LogRow& row) {
    QString text = q(row.time) + QStringLiteral(" [") +
                   QString::fromLatin1(severity_word(row.severity)) + QStringLiteral("] ") +
                   q(row.text);
    if (row.count > 1)
        text += QStringLiteral(" ") + repeats(row);
    return text;
}

void LogRowsModel::add(LogRow row) {
    // The view hears of each change before it is made: the oldest row goes
    // first to make room, then the new one comes or the last one counts one
    // more.
    if (rows_.would_fold(row)) {
        rows_.add(std::move(row));
        const int last = int(rows_.rows().size()) - 1;
        emit dataChanged(index(last, 0), index(last, ColumnCount - 1));
        return;
    }
    if (rows_.full()) {
        beginRemoveRows({}, 0, 0);
        rows_.drop_oldest();
        endRemoveRows();
    }
    // Counted after the removal: with a cap of 500, a full model is down to 499 rows here and the
    // new one becomes row 499.
    const int at = int(rows_.rows().size());
    beginInsertRows({}, at, at);
    rows_.add(std::move(row));
    endInsertRows();
}

void LogRowsModel::clear() {
    beginResetModel();
    rows_.clear();
    endResetModel();
}

void LogFilter::set_filter(LogSeverity least, const QString& text) {
    least_ = least;
    text_ = text;
    invalidateFilter();
}

bool LogFilter::filterAcceptsRow(int row, const QModelIndex& parent) const {
    if (parent.isValid())
        return false;
    // The cast is unchecked, so the source model has to be a LogRowsModel.
    const auto* model = static_cast<const LogRowsModel*>(sourceModel());
    const std::deque<LogRow>& rows = model->rows().rows();
    if (std::size_t(row) >= rows.size())
        return false;
    const LogRow& r = rows[std::size_t(row)];
    if (r.severity < least_)
        return false;
    return text_.isEmpty() || q(r.text).contains(text_, Qt::CaseInsensitive);
}

}  // namespace dudirid
