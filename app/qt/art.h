// The program's art (resources/art/): icon 128 and bitmap 101, drawn from SVG.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace orva {

// The art of resource id artId (kIconArt, kRestartBitmapArt) at size; at its own size when size is
// empty.
QPixmap RenderArt(int artId, QSize size = QSize());
// Icon 128 at the sizes a desktop shows.
QIcon AppIcon();

}  // namespace orva
