// The page, its style and its script, built into the program from page.html, page.css and
// page.js next to this header.
#ifndef KESTROVA_PANEL_ASSETS_H
#define KESTROVA_PANEL_ASSETS_H

extern const char panelPageHtml[];
extern const char panelPageCss[];
extern const char panelPageJs[];

#endif // KESTROVA_PANEL_ASSETS_H
