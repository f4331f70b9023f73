// The connection detail scrolls: its wrapped texts get their full height at
// every width, also scrolled to the end.
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "app/model/ui_language.h"
#include "app/ui/testing/ui_fixture.h"
#include "app/ui/traffic/connection_detail.h"

namespace nolt_app::ui {
namespace {

void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Every shown label that wraps, with the height it has and the height its width needs.
void expectWrappedLabelsWhole(const QWidget& panel) {
  int wrapped = 0;
  for (QLabel* label : panel.findChildren<QLabel*>()) {
    if (!label->wordWrap() || !label->isVisibleTo(&panel) || label->text().isEmpty()) continue;
    ++wrapped;
    EXPECT_GE(label->height(), label->heightForWidth(label->width()))
        << label->text().left(40).toStdString() << " at width " << label->width();
  }
  EXPECT_GT(wrapped, 3);
}

TEST(ConnectionDetailPanel, WrappedTextsKeepTheirFullHeightAtEveryWidth) {
  for (UILanguage language : {UILanguage::simplifiedChinese, UILanguage::english}) {
    setCurrentUILanguage(language);
    auto fixture = testing::makeUiFixture();
    const auto& flows = fixture->viewModel->flows();
    const auto flow =
        std::find_if(flows.begin(), flows.end(), [](const NetworkFlow& f) { return f.destinationContext; });
    ASSERT_NE(flow, flows.end());
    NetworkFlow limited = *flow;
    limited.destinationContext->caveatKeys = {"port.convention_not_protocol", "address.holder_not_operator"};
    // The screen gives the panel 320; narrower and wider as the window might.
    for (int width : {300, 320, 480}) {
      SCOPED_TRACE(width);
      ConnectionDetailPanel panel(*fixture->viewModel, limited);
      panel.resize(width, 420);
      panel.show();
      settle();
      expectWrappedLabelsWhole(panel);
      // The content is as tall as its width needs, so the end can be reached.
      QWidget* body = panel.widget();
      EXPECT_LE(body->width(), panel.viewport()->width());
      EXPECT_GE(body->height(), body->heightForWidth(body->width()));
      ASSERT_GT(panel.verticalScrollBar()->maximum(), 0);
      panel.verticalScrollBar()->setValue(panel.verticalScrollBar()->maximum());
      settle();
      expectWrappedLabelsWhole(panel);
      // Narrowed while shown: the texts rewrap to the new width.
      panel.resize(width - 20, 420);
      settle();
      expectWrappedLabelsWhole(panel);
      EXPECT_GE(body->height(), body->heightForWidth(body->width()));
    }
  }
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

}  // namespace
}  // namespace nolt_app::ui
