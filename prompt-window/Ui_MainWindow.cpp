/*
 * Builds the prompt's widget tree in code, with fixed pixel positions for the panels and buttons.
 * Two panels share the central widget: the question with its two buttons and check box, and the
 * connecting view with its animation label and cancel button. Setup creates the widgets, fixes
 * their stacking order, hides the second panel and fills in the texts last. The window class then
 * sets the prompt text and swaps the panels when the user agrees. Qt's parent links own the
 * widgets, so they go with the window.
 */
#include "Ui_MainWindow.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QWidget>

namespace {

// Shared by both panels, so that swapping them leaves the background unchanged.
const char* const kPanelStyle =
    "background-color: rgb(255, 255, 255);\n"
    "border-color: qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0, stop:0 rgba(0, 0, 0, 255), "
    "stop:1 rgba(255, 255, 255, 255));";

QFont yaHei() {
    QFont font;
    font.setFamily(QStringLiteral("Microsoft YaHei"));
    // On Qt 5's weight scale 50 is the normal weight.
    font.setWeight(50);
    font.setItalic(false);
    return font;
}

}  // namespace

void Ui_MainWindow::setupUi(QMainWindow* MainWindow) {
    // A name the caller has already set is kept.
    if (MainWindow->objectName().isEmpty()) MainWindow->setObjectName(QStringLiteral("MainWindow"));
    MainWindow->resize(931, 684);
    MainWindow->setStyleSheet(QStringLiteral("background-color: rgb(255, 255, 255);"));

    centralwidget = new QWidget(MainWindow);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));

    ConfWindow = new QWidget(centralwidget);
    ConfWindow->setObjectName(QStringLiteral("ConfWindow"));
    // Starts at the window's top left corner; the other panel is moved to the same spot when it
    // replaces this one.
    ConfWindow->setGeometry(QRect(0, 0, 504, 288));
    ConfWindow->setStyleSheet(QString::fromLatin1(kPanelStyle));

    BtnRefuseConnect = new QPushButton(ConfWindow);
    BtnRefuseConnect->setObjectName(QStringLiteral("BtnRefuseConnect"));
    BtnRefuseConnect->setGeometry(QRect(300, 220, 116, 32));
    BtnRefuseConnect->setFont(yaHei());
    // The radius is half of the button's height of 32, which makes the ends round. The pixel size
    // given here wins over the size in the font set above.
    BtnRefuseConnect->setStyleSheet(QStringLiteral(
        "QPushButton{background-image: url(:/pic/Cancel); border-radius: 16px; font-size: 15px; color: #579CF8;}\n"
        "QPushButton:hover{background-image: url(:/pic/Cancel_hovered);}"));
    BtnRefuseConnect->setFlat(false);

    checkBox = new QCheckBox(ConfWindow);
    checkBox->setObjectName(QStringLiteral("checkBox"));
    checkBox->setGeometry(QRect(50, 150, 101, 31));
    checkBox->setStyleSheet(QStringLiteral(
        "QCheckBox{font-size: 14px; color: #B2B2B2; line-height: 15px;}\n"
        "QCheckBox::indicator{width: 24px; height: 24px;}\n"
        "QCheckBox::indicator:unchecked{image: url(:/pic/checkbox.svg);}\n"
        "QCheckBox::indicator:checked{image: url(:/pic/checkbox_checked.svg);}"));
    // With two states only, the checked test in the agree handler is a plain yes or no.
    checkBox->setTristate(false);
    checkBox->setEnabled(true);
    // Must start clear: the constructor's simulated click on a remembered phone would otherwise
    // append its key once more.
    checkBox->setChecked(false);

    BtnAgreeConnect = new QPushButton(ConfWindow);
    BtnAgreeConnect->setObjectName(QStringLiteral("BtnAgreeConnect"));
    BtnAgreeConnect->setGeometry(QRect(90, 220, 116, 32));
    BtnAgreeConnect->setFont(yaHei());
    BtnAgreeConnect->setStyleSheet(QStringLiteral(
        "QPushButton{background-image: url(:/pic/OK); border-radius: 16px; font-size: 15px; color: #FFFFFF;}\n"
        "QPushButton:hover{background-image: url(:/pic/OK_hovered);}"));

    horizontalLayoutWidget = new QWidget(ConfWindow);
    horizontalLayoutWidget->setObjectName(QStringLiteral("horizontalLayoutWidget"));
    horizontalLayoutWidget->setGeometry(QRect(50, 60, 441, 80));
    // Passing the widget to the constructor installs the layout on it, so no separate call is
    // needed.
    horizontalLayout = new QHBoxLayout(horizontalLayoutWidget);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    label_3 = new QLabel(horizontalLayoutWidget);
    label_3->setObjectName(QStringLiteral("label_3"));
    label_3->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding));
    label_3->setStyleSheet(QStringLiteral("font: 12pt \"Agency FB\";"));
    // The prompt holds the phone's name: shown as plain text, never interpreted as markup.
    label_3->setTextFormat(Qt::PlainText);
    horizontalLayout->addWidget(label_3);
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    // The layout takes ownership of the spacer, which is no widget and has no parent of its own.
    horizontalLayout->addItem(horizontalSpacer);

    horizontalLayoutWidget_2 = new QWidget(ConfWindow);
    horizontalLayoutWidget_2->setObjectName(QStringLiteral("horizontalLayoutWidget_2"));
    horizontalLayoutWidget_2->setGeometry(QRect(70, 10, 351, 41));
    horizontalLayout_2 = new QHBoxLayout(horizontalLayoutWidget_2);
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setContentsMargins(0, 0, 0, 0);
    // This spacer and its twin after the label expand equally, which keeps the title in the middle
    // of the row.
    horizontalSpacer_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer_2);
    label_2 = new QLabel(horizontalLayoutWidget_2);
    label_2->setObjectName(QStringLiteral("label_2"));
    // Ignored makes the layout disregard the label's own height, so the title fills the row's 41
    // pixels.
    label_2->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored));
    label_2->setFont(yaHei());
    label_2->setAcceptDrops(false);
    label_2->setStyleSheet(QStringLiteral("font-size: 20px; color: #616161; line-height: 30px; font-family: \"HYQiHei-EES\";"));
    label_2->setAlignment(Qt::AlignCenter);
    horizontalLayout_2->addWidget(label_2);
    horizontalSpacer_3 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer_3);

    GifWindow = new QWidget(centralwidget);
    GifWindow->setObjectName(QStringLiteral("GifWindow"));
    // Laid out below the question panel, which ends at y = 288, so the two do not overlap until
    // the agree handler moves this one to (0, 0).
    GifWindow->setGeometry(QRect(0, 310, 505, 288));
    GifWindow->setStyleSheet(QString::fromLatin1(kPanelStyle));

    PC = new QFrame(GifWindow);
    PC->setObjectName(QStringLiteral("PC"));
    PC->setGeometry(QRect(126, 100, 71, 71));
    PC->setStyleSheet(QStringLiteral("image: url(:/pic/icon_pc.png);"));
    PC->setFrameShape(QFrame::StyledPanel);
    PC->setFrameShadow(QFrame::Raised);

    Phone = new QFrame(GifWindow);
    Phone->setObjectName(QStringLiteral("Phone"));
    Phone->setGeometry(QRect(310, 100, 71, 71));
    Phone->setStyleSheet(QStringLiteral("image: url(:/pic/icon_phone.png);"));

    LoadWindow = new QLabel(GifWindow);
    LoadWindow->setObjectName(QStringLiteral("LoadWindow"));
    // Spans x = 180 to 301, between the two icons. The PC icon reaches x = 197, so the two overlap
    // by 17 pixels and the stacking order below decides which is on top.
    LoadWindow->setGeometry(QRect(180, 130, 121, 16));

    label = new QLabel(GifWindow);
    label->setObjectName(QStringLiteral("label"));
    // Ends at x = 440, clear of the cancel button that starts at 460.
    label->setGeometry(QRect(66, 21, 374, 30));
    label->setFont(yaHei());
    label->setStyleSheet(QStringLiteral("color: rgb(97, 97, 97); font-family: \"HYQiHei-FES\"; font-size: 22px;"));
    label->setAlignment(Qt::AlignCenter);

    BtnCancelConnect = new QPushButton(GifWindow);
    BtnCancelConnect->setObjectName(QStringLiteral("BtnCancelConnect"));
    BtnCancelConnect->setGeometry(QRect(460, 20, 31, 31));
    // Keeps the button out of the tab order and stops a click from taking the keyboard focus.
    BtnCancelConnect->setFocusPolicy(Qt::NoFocus);
    BtnCancelConnect->setStyleSheet(QStringLiteral(
        "QPushButton{background-image: url(:/pic/close.svg); border-radius: 1px;}\n"
        "QPushButton:hover{background-image: url(:/pic/close_hover.svg);}"));
    BtnCancelConnect->setCheckable(false);

    // The main window takes ownership of the central widget, as it does of the menu bar and status
    // bar below.
    MainWindow->setCentralWidget(centralwidget);
    menubar = new QMenuBar(MainWindow);
    menubar->setObjectName(QStringLiteral("menubar"));
    menubar->setGeometry(QRect(0, 0, 931, 23));
    MainWindow->setMenuBar(menubar);
    statusbar = new QStatusBar(MainWindow);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    MainWindow->setStatusBar(statusbar);

    // Raising only reorders widgets with the same parent, and the last one raised ends on top. In
    // the connecting panel the PC icon therefore covers the overlapping edge of the animation
    // label, and of the two panels the question lies uppermost.
    checkBox->raise();
    BtnRefuseConnect->raise();
    BtnAgreeConnect->raise();
    horizontalLayoutWidget->raise();
    horizontalLayoutWidget_2->raise();
    Phone->raise();
    LoadWindow->raise();
    label->raise();
    PC->raise();
    BtnCancelConnect->raise();
    GifWindow->raise();
    ConfWindow->raise();

    // An explicit hide lasts when the window is shown, so only the question appears at first.
    GifWindow->hide();
    // Has to follow the creation of the widgets, as it writes to them through their pointers.
    retranslateUi(MainWindow);
}

void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow) {
    // Without a matching translation installed, the lookup returns the source text itself.
    MainWindow->setWindowTitle(QCoreApplication::translate("MainWindow", "MainWindow"));
    BtnRefuseConnect->setText(QCoreApplication::translate("MainWindow", "拒绝"));
    checkBox->setText(QCoreApplication::translate("MainWindow", "不再提示"));
    BtnAgreeConnect->setText(QCoreApplication::translate("MainWindow", "允许"));
    // Clears the prompt, which the window fills in after setup. Running this function again later
    // would blank it until the prompt is set anew.
    label_3->setText(QString());
    label_2->setText(QCoreApplication::translate("MainWindow", "手机端Ferrin连接请求"));
    // Setting a text on a label drops its movie, so this must not run while the loading animation
    // is showing.
    LoadWindow->setText(QString());
    label->setText(QCoreApplication::translate("MainWindow", "正在连接手机"));
    // The button shows only its background image.
    BtnCancelConnect->setText(QString());
}
