// The start-up reference: a bare Qt window with one empty widget of the
// program's size. The linked probe ends it at its first paint.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(1200, 780);
    window.show();
    return app.exec();
}
