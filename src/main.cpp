#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Quorvane - " QUORVANE_PUBLISHER_ADDRESS));
    window.setFixedSize(400, 400);
    window.show();
    return app.exec();
}
