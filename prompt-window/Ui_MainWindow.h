#pragma once

class QCheckBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QMainWindow;
class QMenuBar;
class QPushButton;
class QSpacerItem;
class QStatusBar;
class QWidget;

// The widgets of LinkGlance's window: the prompt view (ConfWindow) and, below the visible area
// until Agree is pressed, the connecting view (GifWindow). The parent window owns every widget.
class Ui_MainWindow {
public:
    QWidget* centralwidget = nullptr;
    QWidget* ConfWindow = nullptr;
    QPushButton* BtnRefuseConnect = nullptr;
    QCheckBox* checkBox = nullptr;
    QPushButton* BtnAgreeConnect = nullptr;
    QWidget* horizontalLayoutWidget = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QLabel* label_3 = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QWidget* horizontalLayoutWidget_2 = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QSpacerItem* horizontalSpacer_2 = nullptr;
    QLabel* label_2 = nullptr;
    QSpacerItem* horizontalSpacer_3 = nullptr;
    QWidget* GifWindow = nullptr;
    QFrame* PC = nullptr;
    QFrame* Phone = nullptr;
    QLabel* LoadWindow = nullptr;
    QLabel* label = nullptr;
    QPushButton* BtnCancelConnect = nullptr;
    QMenuBar* menubar = nullptr;
    QStatusBar* statusbar = nullptr;

    void setupUi(QMainWindow* MainWindow);
    void retranslateUi(QMainWindow* MainWindow);
};
