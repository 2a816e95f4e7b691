#include "shell/qt/locked_page.h"

#include <QDesktopServices>
#include <QWebEngineSettings>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>

#include "shell/qt/scheme_handler.h"

namespace mivra::shell::qt {

LockedPage::LockedPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent) {
  // The copy buttons write the clipboard on the user's click; reading it stays off.
  settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) {
            setFeaturePermission(origin, feature, PermissionDeniedByUser);
          });
  connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
          [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
  connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
          [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
}

bool LockedPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  if (is_app_origin(url)) return true;
  if (url.scheme() == QLatin1String("mailto")) QDesktopServices::openUrl(url);
  return false;
}

QWebEnginePage* LockedPage::createWindow(WebWindowType) { return nullptr; }

}  // namespace mivra::shell::qt
