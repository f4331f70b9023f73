#pragma once

// The AI assessments on screen: one assessment's card with its feedback and
// sample export, the sheet that saves a redacted sample, a finding's
// explanation card and the daily leads list. They read the coordinator's
// published state and start its operations. Main thread.

#include <QDialog>
#include <QPointer>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/viewmodel/ai_screen_model.h"
#include "app/ui/ai/ai_actions.h"
#include "app/ui/design/controls.h"

namespace nolt_app::ui::ai {

inline constexpr const char* kSampleFileName = "nolt-ai-sample.json";

// Which assessments a view shows, in status order.
std::vector<nolt::v1::AiAssessment> explanationsOf(const nolt::v1::AiStatus& status, const std::string& findingID);
std::vector<nolt::v1::AiAssessment> leadsOf(const nolt::v1::AiStatus& status);
bool aiEnabled(const nolt::v1::AiStatus& status);
// The leads section is drawn with AI on or with at least one lead.
bool showsLeads(const nolt::v1::AiStatus& status);
// actual_model when set, else requested_model.
std::string modelLine(const nolt::v1::AiAssessment& assessment);
// The evidence references of a concern, "a, b".
std::string evidenceLine(const nolt::v1::AiConcern& concern);

// Reviews a redacted sample and saves it where the user picks; closes on a
// successful save, stays open with a message on a failed one.
class AiSampleSheet final : public QDialog {
 public:
  AiSampleSheet(std::string sample, QWidget* parent);
  bool exportError() const { return exportError_; }
  void save();

 private:
  std::string sample_;
  bool exportError_ = false;
  QWidget* error_;
};

class AiAssessmentView final : public NoltCard {
 public:
  AiAssessmentView(AiScreenActions actions, nolt::v1::AiAssessment assessment, QWidget* parent);
  // A newer copy of the same assessment; an open sample sheet stays.
  void setAssessment(nolt::v1::AiAssessment assessment);
  const nolt::v1::AiAssessment& assessment() const { return assessment_; }
  void exportSample();

 private:
  void rebuild();

  AiScreenActions actions_;
  nolt::v1::AiAssessment assessment_;
  QPointer<AiSampleSheet> sampleSheet_;
  QVBoxLayout* content_;
};

// Keeps one card per assessment id, in the given order.
class AssessmentList final : public QWidget {
 public:
  AssessmentList(AiScreenActions actions, QWidget* parent);
  void setAssessments(const std::vector<nolt::v1::AiAssessment>& assessments);
  int count() const { return static_cast<int>(cards_.size()); }

 private:
  AiScreenActions actions_;
  std::map<std::string, AiAssessmentView*> cards_;
  QVBoxLayout* column_;
};

class AiFindingExplanationView final : public NoltSection {
 public:
  AiFindingExplanationView(AiScreenModel& ai, AiScreenActions actions, std::string findingID, QWidget* parent);
  ~AiFindingExplanationView() override;
  const std::optional<nolt::v1::AiPreparedRequest>& preview() const { return preview_; }
  void explain();

 private:
  void redraw();

  QPointer<AiScreenModel> ai_;
  AiScreenActions actions_;
  std::string findingID_;
  std::optional<nolt::v1::AiPreparedRequest> preview_;
  std::stop_source refresh_;
  QWidget* button_;
  QWidget* enableFirst_;
  QWidget* running_;
  AssessmentList* explanations_;
  ToneLabel* error_;
};

// Draws nothing (its section hidden) while AI is off and there is no lead.
class AiLeadsView final : public QWidget {
 public:
  AiLeadsView(AiScreenModel& ai, AiScreenActions actions, QWidget* parent);
  ~AiLeadsView() override;

 private:
  void redraw();

  QPointer<AiScreenModel> ai_;
  bool refreshed_ = false;
  std::stop_source refresh_;
  NoltSection* section_;
  QWidget* empty_;
  AssessmentList* leads_;
};

}  // namespace nolt_app::ui::ai
