#include "panel.h"

#include "actions.h"
#include "tasks.h"
#include "widgets.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

constexpr QSize initialSize(400, 400);

QPushButton* makeButton(const QString& text, void (*handler)())
{
    auto* button = new QPushButton(text);
    QObject::connect(button, &QPushButton::clicked, clickHandlerContext(), handler);
    return button;
}

// The left column, from the top. The keyboard focus moves in the same order.
QList<QWidget*> stackFromTheTop()
{
    return {btnstart, btnstop, btnrestart, btnkill, lbl_msg, lbl_ver};
}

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

// Qt asks the window manager for a new size alone while the window's position
// is its own choice, and a window manager may then place a window that grew
// past the screen wherever it likes, openbox with its title bar and buttons
// above the screen for good. Naming the window's current position in the same
// request makes it grow to the right and downwards from where it stands.
void keepTopLeftCorner(QWidget* window)
{
    if (QWindow* shown = window->windowHandle(); shown != nullptr && shown->isVisible())
        shown->setPosition(shown->position());
}

void growToFit(QWidget* window, const QGridLayout* grid)
{
    const QSize fitting = window->minimumSize().expandedTo(initialSize).expandedTo(contentMinimum(grid));
    if (fitting == window->minimumSize() && fitting == window->maximumSize())
        return;
    keepTopLeftCorner(window);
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
    for (QWidget* widget : stackFromTheTop())
        stack->addWidget(widget);
    stack->addStretch();
    return stack;
}

// Tab follows the screen: down the stack, then into the output box.
void keepFocusInVisualOrder()
{
    QList<QWidget*> order = stackFromTheTop();
    order << txtoutput;
    QWidget* previous = nullptr;
    for (QWidget* widget : order) {
        if (!(widget->focusPolicy() & Qt::TabFocus))
            continue;
        if (previous != nullptr)
            QWidget::setTabOrder(previous, widget);
        previous = widget;
    }
}

} // namespace

void labels()
{
    lbl_msg = new QLabel(QStringLiteral("order:"));
    lbl_ver = new QLabel(QStringLiteral("version: 1.0 Alpha"));
    for (QLabel* label : {lbl_msg, lbl_ver}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(false);
    }
    txtoutput = new QPlainTextEdit(QStringLiteral("Quorvane by " QUORVANE_PUBLISHER_ADDRESS));
    // Screen readers announce the box by this name; it has no visible caption.
    txtoutput->setAccessibleName(QStringLiteral("Output"));
    // The window grows to show the whole text instead (see buildWindow).
    txtoutput->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtoutput->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txtoutput->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void chargeButtons()
{
    btnstart = makeButton(QStringLiteral("Start"), action_btnStart);
    btnstop = makeButton(QStringLiteral("Stop"), action_btnStop);
    btnkill = makeButton(QStringLiteral("KILL"), action_btnKill);
    btnrestart = makeButton(QStringLiteral("Restart"), action_btnRestart);
}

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
