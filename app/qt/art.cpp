#include "app/qt/art.h"

#include <QPainter>
#include <QSvgRenderer>

#include "resources/dialog_templates.h"

// The artwork lives in a static library: its resources must be registered by hand, and outside any
// namespace.
static void InitArtResources() { Q_INIT_RESOURCE(art); }

namespace orva {
namespace {

QString ArtPath(int artId) {
  return artId == kIconArt ? QStringLiteral(":/art/icon128.svg") : QStringLiteral(":/art/restart101.svg");
}

}  // namespace

QPixmap RenderArt(int artId, QSize size) {
  static const bool kRegistered = (InitArtResources(), true);
  (void)kRegistered;
  QSvgRenderer renderer(ArtPath(artId));
  QPixmap pixmap(size.isEmpty() ? renderer.defaultSize() : size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  return pixmap;
}

QIcon AppIcon() {
  QIcon icon;
  for (int side : {16, 32, 48}) icon.addPixmap(RenderArt(kIconArt, QSize(side, side)));
  return icon;
}

}  // namespace orva
