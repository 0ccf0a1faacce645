// Orvanta in a Qt program: a QSocketNotifier on the queue's descriptor lets
// Qt's own loop dispatch Orvanta's events, so OnData runs on the GUI thread
// beside the widgets it updates. A window shows the input's level.
#include <QApplication>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include "recorder.h"

class LevelMeter : public QWidget {
 public:
  explicit LevelMeter(const example::Recorder& recorder) : recorder_(recorder) {
    setWindowTitle("Orvanta level");
    resize(320, 40);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    p.fillRect(0, 0, static_cast<int>(width() * recorder_.level()), height(), Qt::green);
  }

 private:
  const example::Recorder& recorder_;
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);  // takes Qt's own options out of argv
  example::Options options;
  if (!example::ParseOptions(argc, argv, options)) return 2;

  // The lines that hand Orvanta's events to Qt's loop.
  const int fd = platform::MessageQueueFd();
  if (fd < 0) return std::perror("orvanta message queue"), 1;
  QSocketNotifier notifier(fd, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [] { platform::DispatchPendingMessages(); });

  example::Recorder recorder(options, [] { QCoreApplication::quit(); });
  LevelMeter meter(recorder);
  recorder.SetOnBlock([&meter] { meter.update(); });
  QTimer reopen;
  QObject::connect(&reopen, &QTimer::timeout, [&recorder] { recorder.Reopen(); });
  if (options.reopenMs > 0) reopen.start(options.reopenMs);

  if (!recorder.Start()) return recorder.Finish();
  meter.show();
  app.exec();
  return recorder.Finish();
}
