/*
 * Keeps a fixed table of named drawing bodies on a 24 by 24 grid and turns them into tinted
 * pixmaps. symbolPixmap finds a body by exact name, wraps it with svgDocument in an SVG with
 * default stroke settings, renders it with QSvgRenderer into a square image at the device pixel
 * size, and hands the image to tinted, which makes dark parts the requested colour and light parts
 * transparent. Results are cached in QPixmapCache under the name, colour and pixel count.
 * symbolIcon collects the 1x and 2x pixmaps, and SymbolImageView asks for a pixmap on every paint
 * at its current device pixel ratio.
 */
#include "ui/kit/symbol_icons.h"

#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace murmurel {
namespace {

// Both views point into string literals, so the constexpr table owns no memory and its entries
// live for the whole program.
struct Symbol {
  std::string_view name;
  // The drawing's elements on a 24 by 24 grid, inside a group that strokes in black
  // (width 1.8, round ends and joins) and fills nothing; filled parts say so.
  std::string_view body;
};

// clang-format off
constexpr std::array kSymbols = {
  // Status
  Symbol{"checkmark.circle.fill", R"(<circle cx="12" cy="12" r="10" fill="#000" stroke="none"/><path d="M7.5 12.3l3 3 6-6.3" stroke="#fff" stroke-width="2.2"/>)"},
  Symbol{"xmark.circle.fill", R"(<circle cx="12" cy="12" r="10" fill="#000" stroke="none"/><path d="M8.5 8.5l7 7M15.5 8.5l-7 7" stroke="#fff" stroke-width="2.2"/>)"},
  Symbol{"plus.circle.fill", R"(<circle cx="12" cy="12" r="10" fill="#000" stroke="none"/><path d="M12 7v10M7 12h10" stroke="#fff" stroke-width="2.2"/>)"},
  Symbol{"arrow.down.circle", R"(<circle cx="12" cy="12" r="9.5"/><path d="M12 7v9.5M8 12.5l4 4 4-4"/>)"},
  Symbol{"arrow.down.circle.fill", R"(<circle cx="12" cy="12" r="10" fill="#000" stroke="none"/><path d="M12 6.8v9.7M7.8 12.3l4.2 4.2 4.2-4.2" stroke="#fff" stroke-width="2.2"/>)"},
  Symbol{"info.circle", R"(<circle cx="12" cy="12" r="9.5"/><circle cx="12" cy="7.8" r="1.3" fill="#000" stroke="none"/><path d="M12 11v6.2" stroke-width="2.2"/>)"},
  Symbol{"exclamationmark.triangle", R"(<path d="M12 3.2L21.5 20H2.5z"/><path d="M12 9.2v5" stroke-width="2.2"/><circle cx="12" cy="17.2" r="1.2" fill="#000" stroke="none"/>)"},
  Symbol{"exclamationmark.triangle.fill", R"(<path d="M12 2.5L22.5 20.8H1.5z" fill="#000" stroke="#000" stroke-width="1.5"/><path d="M12 8.8v5.4" stroke="#fff" stroke-width="2.2"/><circle cx="12" cy="17.3" r="1.3" fill="#fff" stroke="none"/>)"},
  Symbol{"exclamationmark.bubble", R"(<path d="M4 4h16a1.5 1.5 0 0 1 1.5 1.5v10A1.5 1.5 0 0 1 20 17H10l-5 4v-4H4a1.5 1.5 0 0 1-1.5-1.5v-10A1.5 1.5 0 0 1 4 4z"/><path d="M12 7.3v4.5" stroke-width="2.2"/><circle cx="12" cy="14.3" r="1.2" fill="#000" stroke="none"/>)"},
  Symbol{"circle.dotted", R"(<circle cx="12" cy="12" r="9.5" stroke-dasharray="1.6 2.4"/>)"},
  Symbol{"xmark", R"(<path d="M6 6l12 12M18 6L6 18" stroke-width="2.4"/>)"},
  Symbol{"arrow.clockwise", R"(<path d="M19 12.5A7 7 0 1 1 16.9 7.1" stroke-width="2"/><path d="M19.6 3.6v5.6H14z" fill="#000" stroke="none"/>)"},
  Symbol{"clock.arrow.circlepath", R"(<path d="M4.6 10.2A8 8 0 1 1 5.4 16" stroke-width="1.8"/><path d="M2 7.6l2.8 4.2 3.4-3.6z" fill="#000" stroke="none"/><path d="M13 7.5V12l3 2"/>)"},
  // Setup and permissions
  Symbol{"lock.shield", R"(<path d="M12 2.5l7.8 3v6c0 4.8-3.3 8.7-7.8 10.4C7.5 20.2 4.2 16.3 4.2 11.5v-6z"/><rect x="9" y="11" width="6" height="5" rx="1" fill="#000" stroke="none"/><path d="M10.2 11V9.6a1.8 1.8 0 0 1 3.6 0V11" stroke-width="1.4"/>)"},
  Symbol{"lock.shield.fill", R"(<path d="M12 2l8.5 3.2v6.3c0 5.1-3.6 9.3-8.5 11.1-4.9-1.8-8.5-6-8.5-11.1V5.2z" fill="#000" stroke="none"/><rect x="8.8" y="11" width="6.4" height="5.2" rx="1" fill="#fff" stroke="none"/><path d="M10.1 11V9.5a1.9 1.9 0 0 1 3.8 0V11" stroke="#fff" stroke-width="1.5"/>)"},
  Symbol{"mic", R"(<rect x="9" y="2.5" width="6" height="11.5" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M9 21h6"/>)"},
  Symbol{"mic.fill", R"(<rect x="8.8" y="2" width="6.4" height="12.3" rx="3.2" fill="#000" stroke="none"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M9 21h6" stroke-width="2"/>)"},
  Symbol{"mic.slash", R"(<rect x="9" y="2.5" width="6" height="11.5" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M9 21h6M4 3l16 18"/>)"},
  Symbol{"accessibility", R"(<circle cx="12" cy="4.3" r="2.2" fill="#000" stroke="none"/><path d="M4 8.5l8 1.6 8-1.6M12 10.2v5M12 15l-3.6 6M12 15l3.6 6" stroke-width="2.2"/>)"},
  Symbol{"keyboard", R"(<rect x="2" y="5.5" width="20" height="13" rx="2.5"/><g fill="#000" stroke="none"><rect x="5" y="8.3" width="2.4" height="2.4" rx=".5"/><rect x="9" y="8.3" width="2.4" height="2.4" rx=".5"/><rect x="13" y="8.3" width="2.4" height="2.4" rx=".5"/><rect x="17" y="8.3" width="2.4" height="2.4" rx=".5"/></g><path d="M7.5 14.8h9" stroke-width="2"/>)"},
  Symbol{"keyboard.fill", R"(<rect x="1.5" y="5" width="21" height="14" rx="2.5" fill="#000" stroke="none"/><g fill="#fff" stroke="none"><rect x="4" y="8" width="2.2" height="2" rx=".4"/><rect x="7.6" y="8" width="2.2" height="2" rx=".4"/><rect x="11.2" y="8" width="2.2" height="2" rx=".4"/><rect x="14.8" y="8" width="2.2" height="2" rx=".4"/><rect x="18.2" y="8" width="2" height="2" rx=".4"/><rect x="5.5" y="11.3" width="2.2" height="2" rx=".4"/><rect x="9.1" y="11.3" width="2.2" height="2" rx=".4"/><rect x="12.7" y="11.3" width="2.2" height="2" rx=".4"/><rect x="16.3" y="11.3" width="2.2" height="2" rx=".4"/><rect x="7" y="14.8" width="10" height="2" rx=".4"/></g>)"},
  Symbol{"memorychip.fill", R"(<rect x="5" y="5" width="14" height="14" rx="2" fill="#000" stroke="none"/><path d="M8.5 2v3M12 2v3M15.5 2v3M8.5 19v3M12 19v3M15.5 19v3M2 8.5h3M2 12h3M2 15.5h3M19 8.5h3M19 12h3M19 15.5h3" stroke-width="1.5"/><rect x="9" y="9" width="6" height="6" rx="1" fill="#fff" stroke="none"/>)"},
  Symbol{"externaldrive.fill", R"(<path d="M5.5 5h13l3 8v5a1.5 1.5 0 0 1-1.5 1.5H4A1.5 1.5 0 0 1 2.5 18v-5z" fill="#000" stroke="none"/><path d="M2.8 13h18.4" stroke="#fff" stroke-width="1.3"/><circle cx="17.5" cy="16.3" r="1.1" fill="#fff" stroke="none"/>)"},
  Symbol{"server.rack", R"(<rect x="3" y="3.5" width="18" height="5" rx="1.3"/><rect x="3" y="9.5" width="18" height="5" rx="1.3"/><rect x="3" y="15.5" width="18" height="5" rx="1.3"/><g fill="#000" stroke="none"><circle cx="6.5" cy="6" r="1"/><circle cx="6.5" cy="12" r="1"/><circle cx="6.5" cy="18" r="1"/></g>)"},
  Symbol{"building.2.fill", R"(<path d="M3 21V6l8-3v18zM13 21V9h8v12z" fill="#000" stroke="none"/><g fill="#fff" stroke="none"><rect x="5.2" y="8" width="1.8" height="1.8"/><rect x="8" y="8" width="1.8" height="1.8"/><rect x="5.2" y="12" width="1.8" height="1.8"/><rect x="8" y="12" width="1.8" height="1.8"/><rect x="5.2" y="16" width="1.8" height="1.8"/><rect x="8" y="16" width="1.8" height="1.8"/><rect x="15" y="12" width="1.8" height="1.8"/><rect x="18" y="12" width="1.8" height="1.8"/><rect x="15" y="16" width="1.8" height="1.8"/><rect x="18" y="16" width="1.8" height="1.8"/></g>)"},
  // Menus and settings
  Symbol{"gear", R"(<g stroke-width="3" stroke-linecap="butt"><path d="M12 2.5v3.5M12 18v3.5M2.5 12H6M18 12h3.5M5.3 5.3l2.5 2.5M16.2 16.2l2.5 2.5M5.3 18.7l2.5-2.5M16.2 7.8l2.5-2.5"/></g><circle cx="12" cy="12" r="6.5" fill="#000" stroke="none"/><circle cx="12" cy="12" r="2.6" fill="#fff" stroke="none"/>)"},
  Symbol{"trash", R"(<path d="M3.5 6h17M9 6V3.8h6V6M5.8 6l1.1 14.5h10.2L18.2 6M10 10v7M14 10v7"/>)"},
  Symbol{"ellipsis", R"(<g fill="#000" stroke="none"><circle cx="5" cy="12" r="1.9"/><circle cx="12" cy="12" r="1.9"/><circle cx="19" cy="12" r="1.9"/></g>)"},
  Symbol{"ellipsis.circle", R"(<circle cx="12" cy="12" r="9.5"/><g fill="#000" stroke="none"><circle cx="7.6" cy="12" r="1.4"/><circle cx="12" cy="12" r="1.4"/><circle cx="16.4" cy="12" r="1.4"/></g>)"},
  Symbol{"chevron.left", R"(<path d="M15 4.5L7.5 12l7.5 7.5" stroke-width="2.4"/>)"},
  Symbol{"chevron.right", R"(<path d="M9 4.5l7.5 7.5L9 19.5" stroke-width="2.4"/>)"},
  Symbol{"chevron.up", R"(<path d="M4.5 15.5L12 8l7.5 7.5" stroke-width="2.4"/>)"},
  Symbol{"chevron.down", R"(<path d="M4.5 8.5L12 16l7.5-7.5" stroke-width="2.4"/>)"},
  Symbol{"text.quote", R"(<path d="M3.5 5h3.5v4.2c0 1.8-.9 3.1-2.7 3.8M10.5 6.5H21M10.5 12H21M3.5 17.5H21" stroke-width="2"/>)"},
  Symbol{"list.bullet", R"(<g fill="#000" stroke="none"><circle cx="4.5" cy="6" r="1.6"/><circle cx="4.5" cy="12" r="1.6"/><circle cx="4.5" cy="18" r="1.6"/></g><path d="M9 6h11.5M9 12h11.5M9 18h11.5" stroke-width="2"/>)"},
  Symbol{"textformat.abc", R"(<path d="M2 17l3-9 3 9M3 14h4M10 8v9h2.6a2.2 2.2 0 0 0 0-4.5H10M10 12.5h2.2a2.2 2.2 0 0 0 0-4.5H10M22 9.3A3.4 3.4 0 0 0 16 11.5v2a3.4 3.4 0 0 0 6 2.2" stroke-width="1.7"/>)"},
  Symbol{"character", R"(<path d="M5.5 20.5L12 3.5l6.5 17M8 14.5h8" stroke-width="2.2"/>)"},
  Symbol{"doc.text", R"(<path d="M6 2.5h8l4.5 4.5v13a1.5 1.5 0 0 1-1.5 1.5H6A1.5 1.5 0 0 1 4.5 20V4A1.5 1.5 0 0 1 6 2.5zM14 2.5V7h4.5M8 12h7.5M8 15.5h7.5M8 19h5"/>)"},
  Symbol{"doc.on.doc", R"(<rect x="8" y="7" width="12" height="14.5" rx="1.5"/><path d="M5.5 17H5A1.5 1.5 0 0 1 3.5 15.5v-12A1.5 1.5 0 0 1 5 2h9.5A1.5 1.5 0 0 1 16 3.5V4"/>)"},
  Symbol{"arrow.up.doc", R"(<path d="M6 2.5h8l4.5 4.5v13a1.5 1.5 0 0 1-1.5 1.5H6A1.5 1.5 0 0 1 4.5 20V4A1.5 1.5 0 0 1 6 2.5zM14 2.5V7h4.5M11.5 18.5v-7.5M8.5 14l3-3 3 3"/>)"},
  Symbol{"folder", R"(<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5h5l2 2.3h8A1.5 1.5 0 0 1 21 8.8v9.7a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/>)"},
  Symbol{"calendar", R"(<rect x="3" y="4.5" width="18" height="16" rx="2"/><path d="M3 9.5h18M8 2.5v4M16 2.5v4"/>)"},
  Symbol{"envelope.fill", R"(<rect x="2" y="4.5" width="20" height="15" rx="2" fill="#000" stroke="none"/><path d="M3.5 6.5l8.5 6.5 8.5-6.5" stroke="#fff" stroke-width="1.7"/>)"},
  Symbol{"terminal", R"(<rect x="2.5" y="4" width="19" height="16" rx="2"/><path d="M6.5 9l3.5 3-3.5 3M12 16h5"/>)"},
  Symbol{"power", R"(<path d="M12 2.5v9M7.2 5.6a8 8 0 1 0 9.6 0" stroke-width="2"/>)"},
  Symbol{"lightbulb", R"(<path d="M9 18.5h6M10 21.5h4M9.2 15.5c0-2.2-3.7-3.7-3.7-7.5a6.5 6.5 0 0 1 13 0c0 3.8-3.7 5.3-3.7 7.5z"/>)"},
  Symbol{"sparkle", R"(<path d="M12 2c.9 5.4 4.6 9.1 10 10-5.4.9-9.1 4.6-10 10-.9-5.4-4.6-9.1-10-10 5.4-.9 9.1-4.6 10-10z" fill="#000" stroke="none"/>)"},
  Symbol{"wand.and.stars.inverse", R"(<path d="M3 21L14.5 9.5" stroke-width="2.6"/><path d="M16.5 2.5l.7 2.3 2.3.7-2.3.7-.7 2.3-.7-2.3-2.3-.7 2.3-.7zM20.5 10l.5 1.5 1.5.5-1.5.5-.5 1.5-.5-1.5-1.5-.5 1.5-.5zM8.5 2.5l.5 1.5 1.5.5-1.5.5-.5 1.5-.5-1.5-1.5-.5 1.5-.5z" fill="#000" stroke="#000" stroke-width=".8"/>)"},
  Symbol{"wrench.and.screwdriver", R"(<path d="M14.5 4.2a4.3 4.3 0 0 0-4.9 5.7L3.5 16a2 2 0 0 0 2.8 2.8l6.1-6.1a4.3 4.3 0 0 0 5.7-4.9l-2.6 2.6-2.4-.6-.6-2.4zM20.5 19.5l-6.2-6.2M21 3l-3 1.5-1 2.2 1.3 1.3 2.2-1L22 4z"/>)"},
  Symbol{"wrench.and.screwdriver.fill", R"(<path d="M14.5 4.2a4.3 4.3 0 0 0-4.9 5.7L3.5 16a2 2 0 0 0 2.8 2.8l6.1-6.1a4.3 4.3 0 0 0 5.7-4.9l-2.6 2.6-2.4-.6-.6-2.4z" fill="#000"/><path d="M20.5 19.5l-6.2-6.2" stroke-width="2.6"/><path d="M21 3l-3 1.5-1 2.2 1.3 1.3 2.2-1L22 4z" fill="#000"/>)"},
  Symbol{"stethoscope", R"(<path d="M5 3H4v6a5 5 0 0 0 10 0V3h-1M9 14v2.5a4.5 4.5 0 0 0 9 0v-3"/><circle cx="18" cy="11" r="2.3" fill="#000" stroke="none"/>)"},
  Symbol{"brain", R"(<path d="M12 4.5v15M12 5.5A3 3 0 0 0 6.3 4.8 3.2 3.2 0 0 0 3.8 9.5a3.5 3.5 0 0 0 .7 6 3.3 3.3 0 0 0 4.3 3.4A3 3 0 0 0 12 19.5M12 5.5a3 3 0 0 1 5.7-.7 3.2 3.2 0 0 1 2.5 4.7 3.5 3.5 0 0 1-.7 6 3.3 3.3 0 0 1-4.3 3.4A3 3 0 0 1 12 19.5"/>)"},
  Symbol{"speaker.wave.2", R"(<path d="M3 9.2h3.5L11 5v14l-4.5-4.2H3z" fill="#000" stroke="#000" stroke-width="1"/><path d="M14.5 9a4 4 0 0 1 0 6M17.3 6.3a8 8 0 0 1 0 11.4"/>)"},
  Symbol{"waveform", R"(<path d="M3 10.5v3M6.5 7.5v9M10 4v16M13.5 8v8M17 5.5v13M20.5 10v4" stroke-width="2"/>)"},
  Symbol{"waveform.path.ecg", R"(<path d="M2 12.5h4l2.2-5.5 3.3 11 3.2-14 2.3 8.5H22"/>)"},
};
// clang-format on

const Symbol* findSymbol(std::string_view name) {
  // A linear search where the first entry with an equal name wins, so a repeated name would hide
  // every later entry with that name; the kit test fails on repeated names.
  const auto it = std::find_if(kSymbols.begin(), kSymbols.end(), [&](const Symbol& s) { return s.name == name; });
  // The pointer goes into the static table, so it stays valid for the program's lifetime.
  return it == kSymbols.end() ? nullptr : &*it;
}

// The viewBox is 24 by 24, so the renderer scales the drawing to whatever target rectangle it
// gets. The group sets fill none and a black 1.8 stroke with round caps and joins as defaults, and
// any attribute written in a body overrides them for that element.
QByteArray svgDocument(const Symbol& symbol) {
  QByteArray svg(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24">)"
      R"(<g fill="none" stroke="#000" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">)");
  // Appends exactly the view's bytes; the size is cast because QByteArray counts in qsizetype.
  svg.append(symbol.body.data(), static_cast<qsizetype>(symbol.body.size()));
  // Closes the group before the svg element, matching the order in which they were opened.
  svg.append("</g></svg>");
  return svg;
}

// Dark parts of the drawing become `color`, light parts become holes.
QImage tinted(const QImage& drawing, const QColor& color) {
  // Every pixel of out is written in the loop below, so the image needs no fill first.
  QImage out(drawing.size(), QImage::Format_ARGB32_Premultiplied);
  const double tintAlpha = color.alphaF();
  for (int y = 0; y < drawing.height(); ++y) {
    // Reading scanlines as QRgb relies on the drawing being 32-bit; symbolPixmap creates it as
    // ARGB32_Premultiplied.
    const auto* in = reinterpret_cast<const QRgb*>(drawing.constScanLine(y));
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < drawing.width(); ++x) {
      const QRgb p = in[x];
      const int a = qAlpha(p);
      // Fully transparent pixels stay transparent, and skipping them also keeps the division by a
      // below from dividing by zero.
      if (a == 0) {
        dst[x] = 0;
        continue;
      }
      // Unpremultiplied lightness of the pixel.
      const double lightness = (0.299 * qRed(p) + 0.587 * qGreen(p) + 0.114 * qBlue(p)) / a;
      // Coverage times darkness times the tint's own alpha. With a tint alpha of 1, an opaque
      // black pixel gives 1, a white stroke gives 0 (a hole), and a black edge pixel with a = 128
      // gives about 0.502. Grey pixels where white strokes meet black fills give partial alpha,
      // which keeps the edges of holes smooth. The clamp keeps rounding inside 0 to 1.
      const double alpha = std::clamp((a / 255.0) * (1.0 - lightness) * tintAlpha, 0.0, 1.0);
      // Premultiplies the tint colour to fit the output format. For (91, 123, 153) at alpha 0.5 it
      // gives 46, 62, 77, because lround rounds halves away from zero.
      const auto channel = [&](int value) { return static_cast<int>(std::lround(value * alpha)); };
      dst[x] = qRgba(channel(color.red()), channel(color.green()), channel(color.blue()),
                     static_cast<int>(std::lround(alpha * 255)));
    }
  }
  return out;
}

}  // namespace

// Uses the same lookup as symbolPixmap, so a true result means symbolPixmap can draw the name
// whenever size is positive.
bool hasSymbol(std::string_view name) { return findSymbol(name) != nullptr; }

// Returns the names in table order. The views point at static literals, so they stay valid after
// the vector is gone.
std::vector<std::string_view> symbolNames() {
  std::vector<std::string_view> names;
  names.reserve(kSymbols.size());
  for (const Symbol& symbol : kSymbols) names.push_back(symbol.name);
  return names;
}

// The pixel count is ceil(size × devicePixelRatio): 24 at 2.0 gives 48, and 13 at 1.5 gives 19.5,
// which rounds up to 20. The cache key holds the pixel count but not the ratio, so the ratio is
// set on the result after every lookup, whether it was a hit or a miss.
QPixmap symbolPixmap(std::string_view name, const QColor& color, int size, qreal devicePixelRatio) {
  const Symbol* symbol = findSymbol(name);
  // A name missing from the table and a size of zero or less both give a null pixmap before
  // anything is drawn or cached.
  if (symbol == nullptr || size <= 0) return {};
  const int pixels = static_cast<int>(std::ceil(size * devicePixelRatio));
  // The colour goes into the key as its full rgba value in base 16 within a field of 8. This keeps
  // the same symbol in two colours, or at two alphas, as separate entries.
  const QString key = QStringLiteral("murmurel-symbol:%1:%2:%3")
                          .arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())))
                          .arg(color.rgba(), 8, 16)
                          .arg(pixels);
  QPixmap pixmap;
  // A miss, including an entry that the cache has evicted, redraws the symbol and stores it again.
  if (!QPixmapCache::find(key, &pixmap)) {
    QImage drawing(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // Starts transparent, so anything the drawing does not cover comes out of tinted with alpha 0.
    drawing.fill(Qt::transparent);
    QSvgRenderer renderer(svgDocument(*symbol));
    QPainter painter(&drawing);
    painter.setRenderHint(QPainter::Antialiasing);
    // Renders the 24-unit viewBox stretched over the whole pixels × pixels square.
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // Ends painting before tinted reads the image.
    painter.end();
    pixmap = QPixmap::fromImage(tinted(drawing, color));
    QPixmapCache::insert(key, pixmap);
  }
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

// Adds the 1x and 2x pixmaps, and the icon tells them apart by their device pixel ratio. For an
// unknown name both are null, so the icon stays empty.
QIcon symbolIcon(std::string_view name, const QColor& color, int size) {
  QIcon icon;
  for (const qreal ratio : {1.0, 2.0}) {
    const QPixmap pixmap = symbolPixmap(name, color, size, ratio);
    if (!pixmap.isNull()) icon.addPixmap(pixmap);
  }
  return icon;
}

// The fixed size policy together with sizeHint keeps the widget at size_ square in layouts. The
// symbol name is its accessible name.
SymbolImageView::SymbolImageView(std::string name, QColor color, int size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), color_(color), size_(size) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(QString::fromStdString(name_));
}

// The size does not change, so only a repaint is scheduled; the accessible name is updated to
// match the new symbol.
void SymbolImageView::setSymbol(std::string name, QColor color) {
  name_ = std::move(name);
  color_ = color;
  setAccessibleName(QString::fromStdString(name_));
  update();
}

// Asks for the pixmap at the widget's current device pixel ratio on each paint, so moving to a
// screen with a different ratio redraws it sharply; the cache makes repeated paints cheap.
void SymbolImageView::paintEvent(QPaintEvent* /*event*/) {
  const QPixmap pixmap = symbolPixmap(name_, color_, size_, devicePixelRatioF());
  // An unknown name paints nothing and leaves the widget empty.
  if (pixmap.isNull()) return;
  QPainter painter(this);
  // Centres the pixmap in device-independent units: a widget 20 wide holding a symbol of size 13
  // draws it at x = 3.5. Because the pixmap carries its ratio, it covers size_ logical pixels.
  painter.drawPixmap(QPointF((width() - size_) / 2.0, (height() - size_) / 2.0), pixmap);
}

}  // namespace murmurel
