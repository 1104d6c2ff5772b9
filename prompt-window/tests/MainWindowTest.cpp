/*
 * Drives a real MainWindow with synthetic mouse events and checks both what it shows and what
 * reaches a local HTTP peer. Prompt supplies the peer and the data folder, open builds the window
 * at the program's size, and closes pumps events until it is hidden. The post runs on a worker
 * that the window's destruction joins, so the tests reset the window before they take the final
 * bodies, list file or captured output. Prompt is declared before the window throughout, so the
 * window is destroyed first and its worker still has a peer to talk to.
 */
#include <gtest/gtest.h>

#include "QtPrinting.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QRawFont>
#include <QLabel>
#include <QMouseEvent>
#include <QMovie>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "LocalHttpSupport.h"
#include "MainWindow.h"
#include "Ui_MainWindow.h"

using platform::testing::readFile;
using platform::testing::TempDir;
using platform::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

// The number before # is the byte length of the JSON after it: 29 here, and 30 below because
// QtRefuse is one letter longer than QtAgree.
const std::string kAgreeBody = R"(29#{"event":"QtAgree","args":[]})";
const std::string kRefuseBody = R"(30#{"event":"QtRefuse","args":[]})";
const std::string kServiceReply = R"(35#{"error":0,"error_message":"Close"})";

// A prompt against a stand-in of the service's command API, with its own application-data folder.
class Prompt {
public:
    Prompt() : peer_([](const auto&) { return localhttp::FakeHttpPeer::Answer{200, kServiceReply}; }) {}

    fs::path folder() const { return dir_.path() / "Roaming" / "LinkGlance"; }
    fs::path listFile() const { return folder() / "allow_devices"; }
    localhttp::FakeHttpPeer& peer() { return peer_; }
    std::string url() { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/"; }

    void remember(const std::string& content) {
        fs::create_directories(folder());
        std::ofstream(listFile(), std::ios::binary) << content;
    }

    // An empty url means the peer's own address; a test passes another one to post elsewhere. The
    // list file must be written before this call, since a remembered key is answered without a
    // click. The window has to be shown here because closes would take a window that was not yet
    // visible for a closed one.
    std::unique_ptr<MainWindow> open(const QString& name, const QString& key, const std::string& url = {}) {
        PromptPlaces places;
        places.appDataFolder = QString::fromStdString(folder().string());
        places.answerUrl = url.empty() ? this->url() : url;
        auto w = std::make_unique<MainWindow>(nullptr, name, key, places);
        w->setFixedSize(505, 288);
        w->show();
        return w;
    }

    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& s : peer_.seen()) out.push_back(s.body);
        return out;
    }

private:
    TempDir dir_;
    localhttp::FakeHttpPeer peer_;
};

// Runs the GUI thread's event loop until the window has closed itself.
bool closes(MainWindow& w) {
    // Nothing else dispatches events in these tests, so the closing that follows the worker's
    // answer can only happen inside this loop. The result is false when waitUntil gives up first.
    return waitUntil([&] {
        QCoreApplication::processEvents();
        return !w.isVisible();
    });
}

// The click is delivered before this returns, so a test can check its direct effects without
// running the event loop.
void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

}  // namespace

TEST(MainWindow, ThePromptNamesThePhoneAsPlainText) {
    Prompt p;
    struct Case {
        QString name;
        QString text;
    };
    // The name sits between two fixed pieces of text. An empty name leaves just those pieces, and
    // markup must come through letter for letter.
    const std::vector<Case> cases = {
        {"Phone A", QStringLiteral("手机Phone A请求连接,是否允许?")},
        {"", QStringLiteral("手机请求连接,是否允许?")},
        {"<b>x</b><i>y</i>", QStringLiteral("手机<b>x</b><i>y</i>请求连接,是否允许?")},
    };
    for (const Case& c : cases) {
        auto w = p.open(c.name, "1a2b");
        QLabel* prompt = w->form()->label_3;
        EXPECT_EQ(prompt->text(), c.text);
        EXPECT_EQ(prompt->textFormat(), Qt::PlainText);
        EXPECT_FALSE(w->form()->ConfWindow->isHidden());
        EXPECT_TRUE(w->form()->GifWindow->isHidden());
        EXPECT_TRUE(w->isWindow());
        EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_EQ(w->size(), QSize(505, 288));
    }
}

TEST(MainWindow, ALongPhoneNameIsShortenedButTheQuestionStaysWhole) {
    Prompt p;
    // Two hundred wide letters are far more than the label can hold, so shortening is certain to
    // happen whatever font is in use.
    const QString name(200, QLatin1Char('W'));
    auto w = p.open(name, "1a2b");
    const QString text = w->form()->label_3->text();
    const QString question = QStringLiteral("请求连接,是否允许?");
    ASSERT_TRUE(text.endsWith(QStringLiteral("…") + question)) << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("手机WWW")));
    // Cutting the question off the end leaves the fixed prefix, the shortened name and the
    // ellipsis; these together must fit in 230 pixels, measured in the label's own font.
    const QString namePart = text.left(text.size() - question.size());
    EXPECT_LE(QFontMetrics(w->form()->label_3->font()).horizontalAdvance(namePart), 230);
}

// Every text the window shows is Chinese: each of its characters has a font of this machine that
// draws it, in the font the widget asks for (Qt falls back to a font of the text's script). Without
// a CJK font (scripts/install-deps.sh installs one) every label and button is a row of empty boxes.
TEST(MainWindow, EveryTextOfTheWindowHasAFontHereThatDrawsIt) {
    Prompt p;
    auto w = p.open("Phone A", "1a2b");
    const Ui_MainWindow* f = w->form();
    // Each text is paired with the widget that shows it, because the font is looked up from that
    // widget and may differ between them.
    const std::vector<std::pair<const QWidget*, QString>> texts = {
        {f->label_2, f->label_2->text()},          {f->label_3, f->label_3->text()},
        {f->BtnAgreeConnect, f->BtnAgreeConnect->text()}, {f->BtnRefuseConnect, f->BtnRefuseConnect->text()},
        {f->checkBox, f->checkBox->text()},        {f->label, f->label->text()}};
    for (const auto& [widget, text] : texts) {
        ASSERT_FALSE(text.isEmpty()) << widget->objectName().toStdString();
        // Without a font of the script Qt takes a stand-in of no family, which "supports" every
        // character and draws each as a box.
        const QRawFont font = QRawFont::fromFont(widget->font(), QFontDatabase::SimplifiedChinese);
        QString missing;
        for (const QChar c : text) {
            // ASCII is skipped, so the letters of "Phone A" do not count; the check is about the
            // Chinese text and its punctuation. An empty family name marks every remaining
            // character as missing, whatever supportsCharacter says.
            if (c.unicode() > 0x7f && (font.familyName().isEmpty() || !font.supportsCharacter(c))) missing += c;
        }
        EXPECT_TRUE(missing.isEmpty()) << widget->objectName().toStdString() << " \"" << text.toStdString()
                                       << "\": no font of this machine draws \"" << missing.toStdString() << "\" (it took \""
                                       << font.familyName().toStdString() << "\"); install a CJK font such as fonts-wqy-microhei";
    }
}

TEST(MainWindow, ThePromptFontShrinksOnDenserScreens) {
    // The size stays at 12 up to 96 dpi and then falls more slowly than the density rises. In
    // pixels (points × dpi / 72) the text is 16 high at 96 dpi and 18 at 144, so it still grows a
    // little on denser screens.
    const std::vector<std::pair<qreal, int>> cases = {{72, 12}, {96, 12}, {120, 10}, {144, 9}, {192, 7}};
    for (const auto& [dpi, points] : cases) EXPECT_EQ(MainWindow::promptFontPointSize(dpi), points) << dpi;
}

TEST(MainWindow, AgreePostsQtAgreeShowsTheConnectingViewAndCloses) {
    Prompt p;
    auto w = p.open("Phone A", "1a2b");
    click(w->form()->BtnAgreeConnect);
    // No events have been processed since the click, so the change of view must happen within the
    // click itself, not after the service has answered.
    EXPECT_TRUE(w->form()->ConfWindow->isHidden());
    EXPECT_FALSE(w->form()->GifWindow->isHidden());
    // Being unhidden is not enough: the connecting view starts below the visible area and must
    // also have been moved to the top left corner.
    EXPECT_EQ(w->form()->GifWindow->pos(), QPoint(0, 0));
    QMovie* movie = w->form()->LoadWindow->movie();
    ASSERT_NE(movie, nullptr);
    // A valid movie shows that the animation's image data was found and could be read; a wrong
    // resource path would fail here.
    EXPECT_TRUE(movie->isValid());
    EXPECT_EQ(movie->state(), QMovie::Running);
    ASSERT_TRUE(closes(*w));
    w.reset();
    EXPECT_EQ(p.bodies(), std::vector<std::string>{kAgreeBody});
}

TEST(MainWindow, RefusePostsQtRefuseOnceAndCloses) {
    Prompt p;
    auto w = p.open("Phone A", "1a2b");
    // The three clicks come with no event processing between them, so the window is still open for
    // the later ones. The single body expected below shows that the first click alone was posted.
    click(w->form()->BtnRefuseConnect);
    click(w->form()->BtnRefuseConnect);
    click(w->form()->BtnAgreeConnect);  // an answer is under way: ignored too
    EXPECT_FALSE(w->form()->ConfWindow->isHidden());  // refusing keeps the prompt view
    ASSERT_TRUE(closes(*w));
    w.reset();
    EXPECT_EQ(p.bodies(), std::vector<std::string>{kRefuseBody});
    EXPECT_EQ(readFile(p.listFile()), "");
}

TEST(MainWindow, DoNotAskAgainRemembersTheKeyOnAgreeOnly) {
    struct Case {
        bool ticked;
        QString key;
        bool agree;
        std::string remembered;
    };
    // The first case also shows that the key is trimmed before it is stored. In the third the box
    // is ticked but the key is empty, so no line is written.
    const std::vector<Case> cases = {
        {true, " 1a2b ", true, "1a2b\r\n"},
        {false, "1a2b", true, ""},
        {true, "", true, ""},
        {true, "1a2b", false, ""},  // refusing never remembers
    };
    for (const Case& c : cases) {
        Prompt p;
        auto w = p.open("Phone A", c.key);
        w->form()->checkBox->setChecked(c.ticked);
        click(c.agree ? w->form()->BtnAgreeConnect : w->form()->BtnRefuseConnect);
        ASSERT_TRUE(closes(*w));
        w.reset();
        EXPECT_EQ(readFile(p.listFile()), c.remembered) << c.key.toStdString();
        // Remembering is separate from answering: one post goes out in every case, including those
        // that store nothing.
        EXPECT_EQ(p.bodies().size(), 1u);
    }
}

TEST(MainWindow, ARememberedKeyIsAllowedWithoutAsking) {
    struct Case {
        std::string list;
        QString key;
        bool allowed;
    };
    // The list may end its lines with CRLF or a bare line feed, and padding is ignored on both
    // sides. A difference in case is no match, and an empty key does not match blank lines.
    const std::vector<Case> cases = {
        {"other\r\n  1a2b \r\n", " 1a2b\t", true},
        {"1a2b\n", "1a2b", true},
        {"1A2B\r\n", "1a2b", false},
        {"\r\n\r\n", "", false},
    };
    for (const Case& c : cases) {
        Prompt p;
        p.remember(c.list);
        auto w = p.open("Phone A", c.key);
        if (c.allowed) {
            // The connecting view is already up when open returns, and the window closes with no
            // click at all.
            EXPECT_FALSE(w->form()->GifWindow->isHidden());
            EXPECT_TRUE(closes(*w));
        } else {
            EXPECT_TRUE(w->form()->GifWindow->isHidden());
            // One round of events gives a close queued while the window was being built the chance
            // to run, so a window still visible afterwards is waiting for the user.
            QCoreApplication::processEvents();
            EXPECT_TRUE(w->isVisible());
        }
        w.reset();  // waits for an answer under way
        EXPECT_EQ(p.bodies(), c.allowed ? std::vector<std::string>{kAgreeBody} : std::vector<std::string>{})
            << c.list;
        EXPECT_EQ(readFile(p.listFile()), c.list);  // the auto-answer remembers nothing again
    }
}

TEST(MainWindow, CancelClosesAtOnceWhileTheAgreeAnswerStillCompletes) {
    Prompt p;
    // The promise holds the peer's reply back until the test has cancelled. If an assertion ends
    // the test early, the window is destroyed first and joins a worker still waiting for that
    // reply; the 30 second limit in the script lets that wait end.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    p.peer().setScript([released](const auto&) {
        released.wait_for(std::chrono::seconds(30));
        return localhttp::FakeHttpPeer::Answer{200, kServiceReply};
    });
    auto w = p.open("Phone A", "1a2b");
    click(w->form()->BtnAgreeConnect);
    // Cancel must come while the post is under way. Once the peer has seen the request, the worker
    // is waiting for a reply that is being held back.
    ASSERT_TRUE(waitUntil([&] { return p.peer().seen().size() == 1; }));
    click(w->form()->BtnCancelConnect);
    EXPECT_FALSE(w->isVisible());  // closed before the service answered
    // Captured before the release: the worker may print its result at once.
    ::testing::internal::CaptureStdout();
    release.set_value();
    w.reset();  // joins the worker: the post has run to its end
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("result:200"), std::string::npos) << out;
    EXPECT_NE(out.find(kServiceReply), std::string::npos) << out;
    EXPECT_EQ(p.bodies(), std::vector<std::string>{kAgreeBody});
}

TEST(MainWindow, WithTheServiceAwayTheWindowStillClosesAfterAgree) {
    Prompt p;
    // Nothing listens on this port, so the post fails; the window must close on a failed exchange
    // as it does on an answered one.
    auto w = p.open("Phone A", "1a2b", "http://127.0.0.1:" + std::to_string(localhttp::unusedPort()) + "/");
    ::testing::internal::CaptureStderr();
    click(w->form()->BtnAgreeConnect);
    // The result is kept and checked later, so that the worker is joined and the capture ended
    // before any expectation can report. Joining first also makes sure the error line has been
    // written.
    const bool closed = closes(*w);
    w.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_NE(err.find("Http error:"), std::string::npos) << err;
}

TEST(MainWindow, ALeftButtonDragMovesTheWindow) {
    Prompt p;
    auto w = p.open("Phone A", "1a2b");
    w->move(200, 200);
    const QPoint start = w->pos();
    // The position inside the window stays at (10, 10) in every event and only the global one
    // changes, so a drag has to be worked out from global coordinates.
    auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent e(type, QPointF(10, 10), QPointF(10, 10), QPointF(global), button, held, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &e);
    };
    // The right button is held and moved by 50 pixels each way, which would show if the press had
    // started a drag.
    send(QEvent::MouseButtonPress, {100, 100}, Qt::RightButton, Qt::RightButton);
    send(QEvent::MouseMove, {150, 150}, Qt::NoButton, Qt::RightButton);
    EXPECT_EQ(w->pos(), start);  // only the left button drags
    send(QEvent::MouseButtonRelease, {150, 150}, Qt::RightButton, Qt::NoButton);

    send(QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, {130, 140}, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, {135, 150}, Qt::NoButton, Qt::LeftButton);
    // The offset is the last position less the press: 135 - 100 = 35 and 150 - 100 = 50. Adding up
    // the distance of both moves from the press would give (65, 90) instead.
    EXPECT_EQ(w->pos(), start + QPoint(35, 50));
    send(QEvent::MouseButtonRelease, {135, 150}, Qt::LeftButton, Qt::NoButton);
    // The release must end the drag: this move, far away and with no button held, leaves the
    // window where it was.
    send(QEvent::MouseMove, {300, 300}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(w->pos(), start + QPoint(35, 50));
}
