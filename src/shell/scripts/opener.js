// The opener facility's page interface: open a path, reveal it, open a URL.
(function () {
  'use strict';
  const invoke = window.__SHELL__.core.invoke;
  window.__SHELL__.opener = {
    openPath: (path) => invoke('plugin:opener|open_path', {path}),
    revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', {path}),
    openUrl: (url) => invoke('plugin:opener|open_url', {url}),
  };
})();
