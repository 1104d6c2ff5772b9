/*
 * Shows the prompt, turns a button press into one answer, and closes once the exchange is over,
 * whatever its outcome. A press starts the worker thread, which builds the framed body, posts it
 * and queues the close back to the GUI thread. The worker handle doubles as the mark that an
 * answer was started, so later presses do nothing. A key found in the remembered list takes the
 * same path through a simulated click in the constructor.
 */
#include "MainWindow.h"

#include <QCheckBox>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMetaObject>
#include <QMouseEvent>
#include <QMovie>
#include <QPushButton>
#include <QScreen>
#include <cmath>
#include <iostream>
#include <system_error>

#include "AllowedDevices.h"
#include "Ui_MainWindow.h"

namespace {

// Limits the prefix and the phone name together, in pixels; the question that follows is added
// uncut, so a long name cannot push it out.
constexpr int kPromptNameWidth = 230;

}  // namespace

MainWindow::MainWindow(QWidget* parent, const QString& phoneName, const QString& deviceKey, PromptPlaces places)
    : QMainWindow(parent),
      ui(new Ui_MainWindow),
      phoneName_(phoneName),
      deviceKey_(deviceKey.trimmed()),
      appDataFolder_(std::move(places.appDataFolder)),
      answerUrl_(std::move(places.answerUrl)) {
    // No title bar and no frame buttons; always above other windows.
    setWindowFlags(Qt::CustomizeWindowHint);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    ui->setupUi(this);
    initPromptText();

    // The connections must stand before the simulated click below, which would otherwise reach no
    // handler.
    connect(ui->BtnAgreeConnect, &QPushButton::clicked, this, [this] { agreeConnect(); });
    connect(ui->BtnRefuseConnect, &QPushButton::clicked, this, [this] { refuseConnect(); });
    connect(ui->BtnCancelConnect, &QPushButton::clicked, this, [this] { cancelConnect(); });

    // A remembered phone is allowed before the window is ever shown; the close then takes effect
    // once the event loop runs.
    if (isDeviceAllowed()) ui->BtnAgreeConnect->click();
}

MainWindow::~MainWindow() {
    // The worker uses this object's members, so it has to end before they go; this can block until
    // the exchange finishes or times out.
    if (worker_.joinable()) worker_.join();
    delete ui;
}

int MainWindow::promptFontPointSize(qreal dpi) {
    // At exactly 96 dpi the formula would give 1152 / 96 + 1 = 13, so the limit belongs to the
    // fixed size. At 120 dpi it gives 9.6 + 1 = 10.6, cut to 10.
    if (dpi <= 96.0) return 12;
    return static_cast<int>(std::floor(1152.0 / dpi + 1.0));
}

QString MainWindow::promptText(const QString& phoneName, const QFont& font) {
    const QFontMetrics metrics(font);
    const QString elided =
        metrics.elidedText(QStringLiteral("手机") + phoneName, Qt::ElideRight, kPromptNameWidth, Qt::TextShowMnemonic);
    return elided + QStringLiteral("请求连接,是否允许?");
}

void MainWindow::initPromptText() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    // Only the first screen counts; with none, 96 dpi leads to the 12 point size.
    const qreal dpi = screens.isEmpty() ? 96.0 : screens.first()->logicalDotsPerInch();
    QFont font;
    font.setFamily(QStringLiteral("Agency FB"));
    font.setPointSize(promptFontPointSize(dpi));
    ui->label_3->setFont(font);
    ui->label_3->setText(promptText(phoneName_, ui->label_3->font()));
    ui->GifWindow->hide();
}

bool MainWindow::isDeviceAllowed() const {
    if (appDataFolder_.isEmpty()) return false;
    return AllowedDevices(appDataFolder_).contains(deviceKey_);
}

void MainWindow::agreeConnect() {
    // A finished thread stays joinable until the destructor joins it, so this also holds after the
    // answer has gone out.
    if (worker_.joinable()) return;
    startAnswer(answerpost::Answer::Agree);
    // The box is still clear during the constructor's click, so a key already listed is not
    // appended again.
    if (ui->checkBox->isChecked() && !deviceKey_.isEmpty() && !appDataFolder_.isEmpty()) {
        AllowedDevices(appDataFolder_).append(deviceKey_);
    }
    ui->ConfWindow->hide();
    ui->GifWindow->move(0, 0);
    ui->GifWindow->show();
    // The label does not take ownership of the movie; the window as its parent frees it.
    auto* movie = new QMovie(QStringLiteral("://pic/Load"), QByteArray(), this);
    ui->LoadWindow->setMovie(movie);
    movie->start();
}

void MainWindow::refuseConnect() {
    if (worker_.joinable()) return;
    startAnswer(answerpost::Answer::Refuse);
}

// Sends nothing and does not recall an answer already being posted.
void MainWindow::cancelConnect() { close(); }

void MainWindow::startAnswer(answerpost::Answer answer) {
    try {
        worker_ = std::thread([this, answer] {
            if (answer == answerpost::Answer::Agree) {
                sendAgree();
            } else {
                sendRefuse();
            }
        });
    } catch (const std::system_error& e) {
        // No thread to post with: the answer is lost as if the service were away.
        std::cerr << "Http error:" << e.what() << std::endl;
        // Queued here too, so the button handler that called finishes its work before the window
        // closes.
        closeOnGuiThread();
    }
}

void MainWindow::sendAgree() { postEvent(answerUrl_, answerpost::answerBody(answerpost::Answer::Agree)); }

void MainWindow::sendRefuse() { postEvent(answerUrl_, answerpost::answerBody(answerpost::Answer::Refuse)); }

void MainWindow::postEvent(const std::string& url, const std::string& body) {
    if (!url.empty() && !body.empty()) {
        std::string reply;
        httpPost(url, body, reply);  // the outcome does not matter: the window closes either way
    }
    closeOnGuiThread();
}

bool MainWindow::httpPost(const std::string& url, const std::string& body, std::string& reply) {
    return answerpost::httpPost(url, body, reply);
}

void MainWindow::closeOnGuiThread() {
    // Widgets belong to the GUI thread: the worker only queues the close there.
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        lastMousePos_ = event->globalPos();
    }
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) return;
    const QPoint now = event->globalPos();
    // Global positions are used because local ones shift with the window. A cursor going from
    // (100, 100) to (110, 95) moves the window by (10, -5).
    move(pos() + (now - lastMousePos_));
    lastMousePos_ = now;
}

void MainWindow::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }
