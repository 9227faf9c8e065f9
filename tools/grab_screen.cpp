// Saves the whole X screen as a PNG: `grab-screen out.png` with DISPLAY set.
// Used by scripts/screenshot.sh for the README's picture.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: grab-screen OUT.png\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "grab-screen: cannot grab or save the screen\n");
        return 1;
    }
    return 0;
}
