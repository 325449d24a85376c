// The real message dialogs: modal, OK only, and a title that fits the dialog's title bar.
#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "tests/app/app_fixture.h"

namespace varnel::testing {
namespace {

using Kind = engine::MessageDialogs::Kind;

class MessageDialogTest : public AppFixture {};

TEST_F(MessageDialogTest, ShortTitleThatFitsAndNamesTheTool) {
  app::TfmIsp& w = MakeWindow();
  w.show();
  app::QtMessageDialogs real(&w);
  struct Seen {
    bool modal = false;
    QString title;
    QString text;
    int width = 0;
    int titleWidth = 0;
    int buttons = 0;
  };
  for (const QString& text : {QStringLiteral(" Program OK !! "), QStringLiteral("Ok"),
                              QStringLiteral("ISP Start Error !!")}) {
    SCOPED_TRACE(text.toStdString());
    Seen seen;
    QTimer::singleShot(0, &w, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      seen.modal = box->isModal();
      seen.title = box->windowTitle();
      seen.text = box->text();
      seen.width = box->width();
      QFont bold = box->font();
      bold.setBold(true);
      seen.titleWidth = QFontMetrics(bold).horizontalAdvance(box->windowTitle());
      seen.buttons = static_cast<int>(box->buttons().size());
      box->button(QMessageBox::Ok)->click();
    });
    real.Show(Kind::Information, text);  // returns once OK was pressed
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(seen.buttons, 1);
    EXPECT_EQ(seen.title, "Update Varnel");
    EXPECT_NE(seen.title, w.windowTitle());
    // Room for the title and the window manager's icon and buttons beside it.
    EXPECT_GE(seen.width, seen.titleWidth + 100);
  }
}

}  // namespace
}  // namespace varnel::testing
