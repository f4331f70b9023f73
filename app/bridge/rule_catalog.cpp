#include "app/bridge/rule_catalog.h"

#include "app/model/ui_language.h"
#include "shared/rules/rule_table.h"

namespace nolt_app {

namespace {

RuleCatalogEntry entryOf(std::string_view title, std::string_view summary, std::string_view advice) {
  return {localizedText(title), localizedText(summary), localizedText(advice)};
}

}  // namespace

// The texts are Chinese source texts, as in the rule list; the text lookup
// gives the English ones.
RuleCatalogEntry ruleCatalogEntry(std::string_view ruleID) {
  if (const nolt_shared::rules::RuleRow* row = nolt_shared::rules::find_rule(ruleID)) {
    return entryOf(row->title, row->summary, row->advice);
  }
  return entryOf("网络行为需要关注", "Nolt Core 发现了需要进一步核实的行为。", "查看结构化证据并确认是否符合预期。");
}

}  // namespace nolt_app
