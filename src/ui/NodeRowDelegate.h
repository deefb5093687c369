#pragma once

#include <QStyledItemDelegate>

// A node row as the style draws it, with the row's latency figure right-aligned after the title in
// its colour; the title gives way (elided) before the figure does.
class NodeRowDelegate final : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The figure as drawn: the fastest carries a star before it.
    static QString shownFigure(const QModelIndex& index);

private:
    Q_DISABLE_COPY_MOVE(NodeRowDelegate)
};
