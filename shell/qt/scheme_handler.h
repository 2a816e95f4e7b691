#pragma once
// The page's own origin: a secure custom scheme whose host no network name can match (".invalid"
// never resolves, and it is not "localhost", which the agent service's origin guard treats as a
// local page). The handler answers every request from the compiled-in page.

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include "shell/core/embedded_assets.h"

namespace mivra::shell::qt {

// Must run before the application object exists, or the page loses its origin.
void register_app_scheme();

// The page's entry address.
QUrl app_entry_url();
// True when `url` belongs to the page's own origin.
bool is_app_origin(const QUrl& url);

class EmbeddedPageHandler final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace mivra::shell::qt
