#include <gtest/gtest.h>

#include <QFont>
#include <QGlyphRun>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "QtTestSync.h"
#include "TestSync.h"
#include "rtl/Classes.h"
#include "uFrmBase.h"
#include "ui/Forms.h"

namespace {

using testsupport::QtWaitFor;
using testsupport::TBaton;

class TFrmBaseProbe : public demo::TFrmBase {
 public:
  using TFrmBase::OnThreadDispMsg;
};

std::vector<std::string> Lines(const QPlainTextEdit& AMemo) {
  std::vector<std::string> Result;
  for (QTextBlock Block = AMemo.document()->firstBlock(); Block.isValid(); Block = Block.next())
    Result.push_back(Block.text().toStdString());
  return Result;
}

class FrmBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Application.Initialize();
    Form = ui::MakeForm<TFrmBaseProbe>();
  }
  void TearDown() override {
    Form.reset();
    ui::Application.Finalize();
  }
  ui::TFormPtr<TFrmBaseProbe> Form;
};

TEST_F(FrmBaseTest, WindowAndMessageBoxAsDescribed) {
  EXPECT_EQ(Form->windowTitle(), "FrmBase");
  EXPECT_EQ(Form->objectName(), "FrmBase");
  EXPECT_EQ(Form->size(), QSize(350, 325));
  EXPECT_EQ(Form->font().family(), "Tahoma");
  EXPECT_EQ(Form->font().pointSize(), 8);
  QPlainTextEdit& Memo = *Form->memMsg;
  EXPECT_EQ(Memo.objectName(), "memMsg");
  EXPECT_EQ(Memo.geometry(), QRect(8, 128, 334, 193));
  EXPECT_EQ(Memo.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(Memo.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(Memo.lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_FALSE(Memo.isReadOnly());
  EXPECT_TRUE(Memo.tabChangesFocus());
  EXPECT_EQ(Lines(Memo), std::vector<std::string>{"memMsg"});
}

TEST_F(FrmBaseTest, MessageBoxFontHasGlyphsForTheStopMessage) {
  // Whatever font stands in for Tahoma, the text is drawn with real glyphs
  // (a fallback font supplies the Chinese ones), never with empty boxes.
  QTextLayout Layout(QString::fromUtf8("线程停止! Sum:5050"), Form->memMsg->font());
  Layout.beginLayout();
  Layout.createLine();
  Layout.endLayout();
  int Glyphs = 0;
  for (const QGlyphRun& Run : Layout.glyphRuns())
    for (quint32 Index : Run.glyphIndexes()) {
      EXPECT_NE(Index, 0u) << "a character has no glyph in " << Run.rawFont().familyName().toStdString();
      ++Glyphs;
    }
  EXPECT_GE(Glyphs, 13);  // one per character; the space may be left out
}

TEST_F(FrmBaseTest, MessageSentOnTheMainThreadIsShownBeforeTheCallReturns) {
  Form->OnThreadDispMsg("线程停止!");
  EXPECT_EQ(Lines(*Form->memMsg), (std::vector<std::string>{"memMsg", "线程停止!"}));
}

TEST_F(FrmBaseTest, BoxIsEmptiedOnlyWhenItHoldsMoreThan5000Lines) {
  QPlainTextEdit& Memo = *Form->memMsg;
  int MaxLines = 0;
  auto Send = [&](int ACount) {
    for (int I = 0; I < ACount; ++I) {
      Form->OnThreadDispMsg("m" + std::to_string(I));
      MaxLines = std::max(MaxLines, Memo.blockCount());
    }
  };
  // With the initial line, the 5000th message makes 5001 lines...
  Send(5000);
  EXPECT_EQ(Memo.blockCount(), 5001);
  EXPECT_EQ(Memo.document()->firstBlock().text(), "memMsg");
  EXPECT_EQ(Memo.document()->lastBlock().text(), "m4999");
  // ...and the 5001st empties the box and stays as its only line.
  Form->OnThreadDispMsg("first of a new cycle");
  EXPECT_EQ(Lines(Memo), std::vector<std::string>{"first of a new cycle"});
  // Every later cycle is 5001 messages long.
  Send(5000);
  EXPECT_EQ(Memo.blockCount(), 5001);
  Form->OnThreadDispMsg("again");
  EXPECT_EQ(Lines(Memo), std::vector<std::string>{"again"});
  EXPECT_EQ(MaxLines, 5001);
}

TEST_F(FrmBaseTest, MessagesFromSeveralThreadsAllAppearWholeInEachSendersOrder) {
  constexpr int kSenders = 4, kEach = 250;
  auto* Raw = Form.get();
  std::vector<TBaton> Sent(kSenders);
  std::vector<std::thread> Senders;
  for (int S = 0; S < kSenders; ++S)
    Senders.emplace_back([&, S] {
      for (int I = 0; I < kEach; ++I) Raw->OnThreadDispMsg(std::to_string(S) + ":" + std::to_string(I) + " 线程停止!");
      Sent[S].Notify();
    });
  // The main thread serves nothing meanwhile: senders never wait for it.
  for (auto& Baton : Sent) EXPECT_TRUE(Baton.WaitFor());
  for (auto& Sender : Senders) Sender.join();
  ASSERT_TRUE(QtWaitFor([&] { return Form->memMsg->blockCount() == 1 + kSenders * kEach; }));

  const auto Shown = Lines(*Form->memMsg);
  EXPECT_EQ(Shown.front(), "memMsg");
  std::vector<int> Next(kSenders, 0);
  for (std::size_t L = 1; L < Shown.size(); ++L) {
    int S = -1, I = -1, Used = 0;
    ASSERT_EQ(std::sscanf(Shown[L].c_str(), "%d:%d %n", &S, &I, &Used), 2) << Shown[L];
    ASSERT_TRUE(S >= 0 && S < kSenders) << Shown[L];
    EXPECT_EQ(Shown[L].substr(Used), "线程停止!");
    EXPECT_EQ(I, Next[S]++) << "sender " << S << " out of order";
  }
  EXPECT_EQ(Next, std::vector<int>(kSenders, kEach));
}

TEST_F(FrmBaseTest, DisplayRequestStillWaitingWhenTheFormIsFreedIsDropped) {
  auto* Raw = Form.get();
  std::thread Sender([Raw] { Raw->OnThreadDispMsg("too late"); });
  Sender.join();
  Form.reset();
  // The request is served now, after the form is gone; it must not touch
  // the form (the address sanitizer build catches it if it does).
  EXPECT_TRUE(rtl::TThread::CheckSynchronize());
}

}  // namespace
