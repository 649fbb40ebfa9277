#include "desktop/native_prompt.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "common/one_shot.hpp"
#include "common/utf.hpp"
#include "desktop/gui_thread.hpp"
#include "desktop/message_box.hpp"
#include "desktop/open_boxes.hpp"

namespace quorvel::desktop {

namespace {

using policy::Risk;

// The summary as one line of plain text: cut to the limit, then every control character (C0,
// DEL, C1) and the Unicode line and paragraph separators (which Pango also breaks lines at)
// spelled out.
std::string shown_summary(std::string_view summary) {
  const std::string valid = common::utf8_lossy(summary);
  std::string_view kept = valid;
  bool cut = false;
  if (auto length = common::utf8_prefix_length(kept, kSummaryLimit)) {
    kept = kept.substr(0, *length);
    cut = true;
  }
  std::string out;
  out.reserve(kept.size() + 8);
  for (std::size_t i = 0; i < kept.size();) {
    const auto step = common::decode_utf8_step(kept, i);
    const char32_t c = step.scalar;
    if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out.append(kept.substr(i, step.length));
    }
    i += step.length;
  }
  if (cut) out += "\u2026";
  return out;
}

// One open (or about to open) box. Lives on the GUI thread once posted; the asking coroutine
// only holds it to close it.
class ApprovalBox {
 public:
  ApprovalBox(std::string text, common::OneShot<bool>::Sender answer)
      : text_(std::move(text)), answer_(std::move(answer)) {}

  static void open(const std::shared_ptr<ApprovalBox>& self) {
    if (self->closed_) return;      // settled before the GUI thread got to it
    if (boxes_closed_for_exit()) {  // the program is ending: nobody is asked any more
      self->answer_.send(false);
      self->closed_ = true;
      return;
    }
    self->dialog_ = make_message_box(kApprovalTitle, self->text_, BoxIcon::Warning, BoxButtons::YesNo);
    g_signal_connect_data(self->dialog_, "response", G_CALLBACK(&ApprovalBox::on_response),
                          new std::shared_ptr<ApprovalBox>(self), &ApprovalBox::release, GConnectFlags(0));
    // Closed for an ending program as its window would be: No.
    self->open_.emplace(
        [dialog = self->dialog_] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); });
    gtk_widget_show(self->dialog_);
  }

  /// Closes the box without an answer (GUI thread).
  void close() {
    closed_ = true;
    open_.reset();
    if (GtkWidget* dialog = std::exchange(dialog_, nullptr)) {
      gtk_widget_destroy(dialog);
      gdk_display_sync(gdk_display_get_default());  // gone from the screen now, not at the next idle
    }
  }

 private:
  static void on_response(GtkDialog*, gint response, gpointer data) {
    // A reference of our own: closing the box releases the one the signal holds.
    const std::shared_ptr<ApprovalBox> self = *static_cast<std::shared_ptr<ApprovalBox>*>(data);
    self->answer_.send(response == GTK_RESPONSE_YES);
    self->close();
  }
  static void release(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ApprovalBox>*>(data); }

  std::string text_;
  common::OneShot<bool>::Sender answer_;
  GtkWidget* dialog_ = nullptr;  // GUI thread only
  bool closed_ = false;          // GUI thread only
  std::optional<OpenBox> open_;  // GUI thread only; while the box is on the screen
};

// Closes the box when the asking coroutine ends for any reason: answered, or cancelled because
// the request settled otherwise.
struct CloseBoxOnExit {
  std::shared_ptr<ApprovalBox> box;
  ~CloseBoxOnExit() {
    post_to_gui([box = std::move(box)] { box->close(); });
  }
};

}  // namespace

std::string_view risk_description(Risk risk) {
  switch (risk) {
    case Risk::Read: return "Reads outside your workspace folders";
    case Risk::Write: return "Changes files outside your workspace folders";
    case Risk::High: return "High risk: can delete data, run programs or change your system";
  }
  return "High risk: can delete data, run programs or change your system";
}

std::string prompt_text(const tools::ApprovalRequest& request) {
  return fmt::format("{}\n\n{}.\nRequested through the {} tool.\n\nAllow it?", shown_summary(request.summary),
                     risk_description(request.risk), common::utf8_lossy(request.tool));
}

boost::asio::awaitable<std::optional<bool>> show_approval_box(std::string text) {
  if (!gui_available()) co_return false;  // a box that cannot be shown answers no
  auto channel = common::OneShot<bool>::channel();
  auto box = std::make_shared<ApprovalBox>(std::move(text), std::move(channel.first));
  post_to_gui([box] { ApprovalBox::open(box); });
  CloseBoxOnExit close_on_exit{box};
  box.reset();
  auto receiving = channel.second.receive();
  const std::optional<bool> answer = co_await std::move(receiving);
  co_return answer;
}

boost::asio::awaitable<std::optional<bool>> NativePrompt::ask(const tools::ApprovalRequest& request) {
  return show_approval_box(prompt_text(request));
}

}  // namespace quorvel::desktop
