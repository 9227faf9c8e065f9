#pragma once
#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>

#include "system/monitor_values.hpp"
#include "ui/theme.hpp"

// tor's messages for a view: the rows (repeats folded, the oldest dropped
// beyond the cap) as a table, and the filter by severity and text.
namespace dudirid {

class LogRowsModel : public QAbstractTableModel {
  public:
    enum Column { Time, Severity, Message, Repeats, ColumnCount };
    LogRowsModel(const Colors& colors, std::size_t max_rows, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void add(LogRow row);
    void clear();
    const LogRows& rows() const { return rows_; }
    // One line a row shown, as "time [severity] text ×N".
    static QString row_text(const LogRow& row);

  private:
    const Colors& colors_;
    LogRows rows_;
};

class LogFilter : public QSortFilterProxyModel {
  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    // Rows less severe than `least` are hidden; `text` (any case) must be
    // in the message.
    void set_filter(LogSeverity least, const QString& text);
    LogSeverity least() const { return least_; }

  protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;

  private:
    LogSeverity least_ = LogSeverity::Notice;
    QString text_;
};

}  // namespace dudirid
