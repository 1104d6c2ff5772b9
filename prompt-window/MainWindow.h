#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QString>
#include <string>
#include <thread>

#include "AnswerPost.h"
#include "PromptPlaces.h"

class Ui_MainWindow;
class QFont;

// LinkGlance's window: asks whether a phone may connect and posts the user's answer ("QtAgree" or
// "QtRefuse") to the service's command API, then closes. A device key the user allowed with "do
// not ask again" is remembered in "allow_devices" and answered with "QtAgree" at once next time.
//
// Threads: the GUI thread owns every widget, the file and the dragging; one worker thread posts
// the answer and has the window closed through the GUI thread's event loop. At most one answer is
// ever started; the destructor waits for it.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow(QWidget* parent, const QString& phoneName, const QString& deviceKey, PromptPlaces places);
    ~MainWindow() override;

    // The prompt's point size on a screen of dpi logical dots per inch: 12 up to 96 dpi, else
    // the whole part of 1152 / dpi + 1.
    static int promptFontPointSize(qreal dpi);
    // "手机" and the phone name, cut with an ellipsis to 230 pixels of font, then "请求连接,是否允许?".
    static QString promptText(const QString& phoneName, const QFont& font);

    const QString& phoneName() const { return phoneName_; }
    const QString& deviceKey() const { return deviceKey_; }
    const QString& appDataFolder() const { return appDataFolder_; }
    Ui_MainWindow* form() const { return ui; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void initPromptText();
    bool isDeviceAllowed() const;
    void agreeConnect();
    void refuseConnect();
    void cancelConnect();
    void startAnswer(answerpost::Answer answer);
    // On the worker thread.
    void sendAgree();
    void sendRefuse();
    void postEvent(const std::string& url, const std::string& body);
    bool httpPost(const std::string& url, const std::string& body, std::string& reply);
    void closeOnGuiThread();

    Ui_MainWindow* ui;
    QString phoneName_;
    QString deviceKey_;
    QString appDataFolder_;
    const std::string answerUrl_;
    bool dragging_ = false;
    QPoint lastMousePos_;
    std::thread worker_;
};
