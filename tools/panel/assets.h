// The page, its style, its script and its icon, built into the program from page.html,
// page.css, page.js and favicon.svg next to this header.
#ifndef KESTROVA_PANEL_ASSETS_H
#define KESTROVA_PANEL_ASSETS_H

extern const char panelPageHtml[];
extern const char panelPageCss[];
extern const char panelPageJs[];
extern const char panelFavicon[];

#endif // KESTROVA_PANEL_ASSETS_H
