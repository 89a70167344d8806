// The browser: built once per page load by initBrowser from one payload (folder tree, filters, grid
// and list, groups, keyboard, quick view, audio player, inspector, overview and marks).
function initBrowser(DATA) {
  'use strict';

  // ==== state, formatters, folder tree and filters ====

  // ==== grid, list, groups and keyboard ====

  // ==== quick view (begin: owned by the quick-view and player code) ====
  // ==== quick view (end) ====

  // ==== audio player, waveforms and hover-play (begin: owned by the quick-view and player code) ====
  // ==== audio player (end) ====

  // ==== inspector, overview and marks ====

  // ==== start ====
}
