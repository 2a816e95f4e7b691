#include "shell/qt/scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <span>

namespace mivra::shell::qt {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl app_entry_url() {
  QUrl url;
  url.setScheme(kAppScheme);
  url.setHost(kAppHost);
  url.setPath(QString::fromUtf8(kPageEntryPath.data(), qsizetype(kPageEntryPath.size())));
  return url;
}

bool is_app_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost) &&
         url.port() == -1 && url.userInfo().isEmpty();
}

void EmbeddedPageHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (!is_app_origin(job->requestUrl()) || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const EmbeddedAsset& asset = asset_for_path(job->requestUrl().path().toStdString());
  // Decoded straight into the buffer the job reads, which shares it rather than copying it.
  QByteArray bytes(qsizetype(asset.size), Qt::Uninitialized);
  if (!decompress_asset_into(asset, std::span<char>(bytes.data(), asset.size)).ok()) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The job reads the buffer later; the buffer belongs to the job.
  auto* body = new QBuffer(job);
  body->setData(bytes);
  job->reply(QByteArray(asset.mime_type.data(), qsizetype(asset.mime_type.size())), body);
}

}  // namespace mivra::shell::qt
