#include "graph/TGraphView.h"

TGraphView::TGraphView(QWidget *parent, bool topLevel) : QWidget(parent, topLevel ? Qt::Window : Qt::Widget)
{
    setObjectName(QStringLiteral("GraphView"));
    setWindowTitle(QStringLiteral("График"));
    resize(800, 500);
}

void TGraphView::FormCloseQuery(bool &canClose)
{
    canClose = true;
}
