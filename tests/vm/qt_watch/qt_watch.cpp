// A Qt generic plugin that lets the shipped qtc3300-fwupdate run unattended on the offscreen
// platform, unchanged: Qt loads it at start-up when QT_QPA_GENERIC_PLUGINS names it. It
// prints every message box (caption and text) and closes it after a while, as an operator's
// OK would, and prints the window's title and each label's text whenever they change on
// screen, so that a test can follow the update from outside.
#include <QApplication>
#include <QEvent>
#include <QGenericPlugin>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <map>

namespace {

void Print(const QString& line) {
    QString flat = line;
    flat.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    std::printf("watch: %s\n", flat.toLocal8Bit().constData());
    std::fflush(stdout);
}

class Watcher : public QObject {
  public:
    Watcher() {
        QCoreApplication::instance()->installEventFilter(this);
        connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start(50);
    }

  protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        // The download runs on the window's own thread and shows itself only by repainting,
        // so label texts are read as they are painted.
        if (event->type() == QEvent::Paint) {
            if (auto* label = qobject_cast<QLabel*>(object)) Painted(label);
        }
        // A title set just before the program ends may never be painted or polled.
        if (event->type() == QEvent::WindowTitleChange) {
            auto* widget = qobject_cast<QWidget*>(object);
            if (widget && widget->isWindow() && !qobject_cast<QMessageBox*>(widget)) Title(widget);
        }
        return false;
    }

  private:
    void Painted(QLabel* label) {
        QWidget* window = label->window();
        if (qobject_cast<QMessageBox*>(window)) return;
        // The label's place among its parent's labels: stable for one window layout.
        int index = 0;
        for (QObject* sibling : label->parent()->children()) {
            if (sibling == label) break;
            if (qobject_cast<QLabel*>(sibling)) ++index;
        }
        QString& last = labels_[index];
        if (label->text() == last) return;
        last = label->text();
        Print(QStringLiteral("label %1: %2").arg(index).arg(last));
        Title(window);
    }

    void Title(QWidget* window) {
        if (window->windowTitle() == title_) return;
        title_ = window->windowTitle();
        Print(QStringLiteral("title: %1").arg(title_));
    }

    void Poll() {
        QMessageBox* box = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible()) continue;
            if (auto* b = qobject_cast<QMessageBox*>(widget)) {
                box = b;
            } else if (!widget->findChildren<QLabel*>().isEmpty()) {
                Title(widget);
            }
        }
        if (!box) return;
        if (box != box_) {
            box_ = box;
            shown_ = std::chrono::steady_clock::now();
            Print(QStringLiteral("box: %1: %2").arg(box->windowTitle(), box->text()));
        } else if (std::chrono::steady_clock::now() - shown_ >= std::chrono::milliseconds(300)) {
            Print(QStringLiteral("box closed"));
            box->done(QMessageBox::Ok);
            box_ = nullptr;
        }
    }

    QTimer timer_;
    QPointer<QMessageBox> box_;
    std::chrono::steady_clock::time_point shown_;
    std::map<int, QString> labels_;
    QString title_;
};

class WatchPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "qt_watch.json")

  public:
    QObject* create(const QString& key, const QString&) override {
        return key.compare(QLatin1String("qtcwatch"), Qt::CaseInsensitive) == 0 ? new Watcher
                                                                                : nullptr;
    }
};

}  // namespace

#include "qt_watch.moc"
