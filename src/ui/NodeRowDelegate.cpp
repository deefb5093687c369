/*
 * Draws a node row in two passes: the style paints the check box and a shortened title, then the
 * painter writes the latency figure at the right edge. Text, colour and the fastest mark come from
 * the model's roles.
 */
#include "ui/NodeRowDelegate.h"

#include "ui/NodeListModel.h"

#include <QApplication>
#include <QPainter>

namespace
{
    // The row's own padding on the right, as the list's style sheet sets it.
    constexpr int rightPadding = 12;
    // Room for the check box and the gap before the figure.
    constexpr int reserved = 56;
}

QString NodeRowDelegate::shownFigure(const QModelIndex& index)
{
    const QString text = index.data(NodeListModel::LatencyTextRole).toString();
    if (text.isEmpty()) {
        return text;
    }
    return index.data(NodeListModel::FastestRole).toBool() ? QStringLiteral("★ ") + text : text;
}

void NodeRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QString figure = shownFigure(index);
    if (figure.isEmpty()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem row = option;
    initStyleOption(&row, index);
    // Measured in the font it is drawn in: the fastest figure is bold and so wider.
    QFont figureFont = row.font;
    figureFont.setBold(index.data(NodeListModel::FastestRole).toBool());
    const int figureWidth = QFontMetrics(figureFont).horizontalAdvance(figure);
    // In a row 400 wide with a figure of 60, the title gets 400 - 60 - 56 - 12 = 272 pixels. A row
    // too narrow for the figure gives 0, not a negative width.
    row.text = row.fontMetrics.elidedText(
        row.text, Qt::ElideRight, std::max(0, option.rect.width() - figureWidth - reserved - rightPadding));
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &row, painter, widget);

    painter->save();
    painter->setFont(figureFont);
    painter->setPen(index.data(NodeListModel::LatencyColorRole).value<QColor>());
    painter->drawText(option.rect.adjusted(0, 0, -rightPadding, 0), Qt::AlignRight | Qt::AlignVCenter, figure);
    painter->restore();
}
