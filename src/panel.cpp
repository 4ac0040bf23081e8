#include "window.h"

#include "widgets.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr QSize initialSize(400, 400);

// The room the output box needs to show its whole text, every line at full
// length, without scrolling.
QSize outputTextExtent()
{
    const QTextDocument* document = txtoutput->document();
    const QFontMetrics metrics(document->defaultFont());
    const int tabStop = qRound(txtoutput->tabStopDistance());
    int widest = 0;
    int lines = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        widest = std::max(widest, metrics.size(Qt::TextSingleLine | Qt::TextExpandTabs, block.text(), tabStop).width());
        ++lines;
    }
    const int margins = 2 * int(std::ceil(document->documentMargin())) + 2 * txtoutput->frameWidth();
    // Room for the text cursor after the longest line; the single extra
    // pixels absorb the text layout's rounding of widths and heights.
    const int caret = txtoutput->cursorWidth() + 1;
    return {widest + margins + caret, lines * metrics.lineSpacing() + margins + 1};
}

// Both columns are as wide as the wider one needs, so growing one widens both.
QSize contentMinimum(const QGridLayout* grid)
{
    const QSize left = grid->itemAtPosition(0, 0)->minimumSize();
    const QSize right = grid->itemAtPosition(0, 1)->minimumSize();
    const QMargins margins = grid->contentsMargins();
    const int column = std::max(left.width(), right.width());
    return {2 * column + grid->horizontalSpacing() + margins.left() + margins.right(),
            std::max(left.height(), right.height()) + margins.top() + margins.bottom()};
}

void growToFit(QWidget* window, const QGridLayout* grid)
{
    const QSize fitting = window->minimumSize().expandedTo(initialSize).expandedTo(contentMinimum(grid));
    if (fitting != window->minimumSize() || fitting != window->maximumSize())
        window->setFixedSize(fitting);
}

// Every change of a child's size hints reaches its parent, the window's
// content, as a layout request.
class GrowOnLayoutRequest : public QObject {
public:
    GrowOnLayoutRequest(QWidget* window, const QGridLayout* grid) : QObject(window), window_(window), grid_(grid) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::LayoutRequest)
            growToFit(window_, grid_);
        return false;
    }

private:
    QWidget* window_;
    const QGridLayout* grid_;
};

QVBoxLayout* buttonsAndLabels()
{
    auto* stack = new QVBoxLayout;
    for (QWidget* widget : std::initializer_list<QWidget*> {btnstart, btnstop, btnrestart, btnkill, lbl_msg, lbl_ver})
        stack->addWidget(widget);
    stack->addStretch();
    return stack;
}

void keepFocusInVisualOrder()
{
    QWidget::setTabOrder(btnstart, btnstop);
    QWidget::setTabOrder(btnstop, btnrestart);
    QWidget::setTabOrder(btnrestart, btnkill);
    QWidget::setTabOrder(btnkill, txtoutput);
}

} // namespace

QWidget* buildWindow()
{
    // A main window, unlike a bare widget, is presented to screen readers as
    // an application window. It has no menu, tool or status bar: the content
    // fills it edge to edge.
    auto* window = new QMainWindow;
    window->setWindowTitle(QStringLiteral("Quorvane - " QUORVANE_PUBLISHER_ADDRESS));

    auto* content = new QWidget;
    auto* grid = new QGridLayout(content);
    grid->addLayout(buttonsAndLabels(), 0, 0);
    grid->addWidget(txtoutput, 0, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    window->setCentralWidget(content);
    keepFocusInVisualOrder();

    auto fitOutputText = [] { txtoutput->setMinimumSize(outputTextExtent()); };
    QObject::connect(txtoutput, &QPlainTextEdit::textChanged, txtoutput, fitOutputText);
    fitOutputText();

    window->setFixedSize(initialSize);
    growToFit(window, grid);
    content->installEventFilter(new GrowOnLayoutRequest(window, grid));
    return window;
}
