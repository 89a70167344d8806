// The page frame: boot, the library gate, the scan bar, toasts and the bridge functions through which
// the browser scripts reach assets and preview commands. Loaded last; boots as soon as it has loaded.
// Publishes one global, `Desktop` (besides the nine bridge functions `bindAssetBridge` puts on the window).
window.Desktop = (function () {
  'use strict';

  /** Session-storage key prefix: "<prefix><libId>" = "1" once a scan this page started reported done. */
  const SCANNED_PREFIX = 'tarnwick.scanned:';
  const TOAST_MS = 2600;
  const RELOAD_MS = 400;
  const RECENT_MAX = 12;
  /** Fill width while walking: the walk has no total, so the bar only shows that something moves. */
  const WALK_FILL = 18;
  /** Console tag of every error the page shows. */
  const LOG_TAG = '[tarnwick]';
  /**
   * User-timing marks on the way from the payload's call to the first painted grid, which the page
   * benchmark reads: asked, answered (received and parsed), browser built, and the end of the first
   * frame after it (the frame that lays out and paints the grid).
   */
  const BOOT_MARKS = {
    asked: 'tarnwick:payload-asked',
    answered: 'tarnwick:payload-answered',
    built: 'tarnwick:browser-built',
    painted: 'tarnwick:grid-painted',
  };
  const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

  const T = {
    pickTitle: '选择素材文件夹',
    pickFail: '选择目录失败：',
    readFail: '读取索引失败：',
    bootFail: '启动失败：',
    scanStartFail: '扫描启动失败：',
    emptyIndex: '这个目录里没有扫到文件。',
    offlinePath: '目录当前不在线：',
    offlineHint: '插回这块盘后再打开，或换一个目录。',
    offlineToast: ['「', '」当前不在线，正在看的是本机缓存的索引'],
    rescanOffline: '目录不在线，插回这块盘再扫',
    openFail: '打不开这个文件：',
    revealFail: '定位失败：',
    preparing: '准备扫描…',
    scanFail: '扫描失败：',
    scanDone: '扫描完成，正在刷新…',
    items: ' 项',
    unscanned: '未扫描',
    forgetTitle: '从列表移除',
  };

  // ---- pure pieces (no document, no shell) ----

  /** Text for markup: & < > " become character references; the apostrophe stays. */
  function esc(v) {
    return String(v == null ? '' : v).replace(/[&<>"]/g, c =>
      c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&quot;');
  }

  /** An integer with comma thousands separators. */
  function fmtNum(n) {
    const v = Math.round(Number(n) || 0);
    const s = String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    return v < 0 ? '-' + s : s;
  }

  /**
   * Bytes as text. Decimals round half up: the quotients by powers of two are exact doubles, so
   * toFixed (which takes the larger neighbour on a tie) and Math.round both round exact halves up.
   */
  function fmtSize(bytes) {
    const b = Number(bytes) || 0;
    if (b >= 1073741824) return (b / 1073741824).toFixed(1) + ' GB';
    if (b >= 1048576) return (b / 1048576).toFixed(1) + ' MB';
    if (b >= 1024) return Math.round(b / 1024) + ' KB';
    return b + ' B';
  }

  /**
   * Percent-encodes one URI component (all but A-Z a-z 0-9 - _ . ! ~ * ' ( ), UTF-8, upper-case hex).
   * A byte of a name that is not UTF-8 (the lone surrogate U+DC00+byte) is written as the escape of
   * that byte, so the asset protocol opens the file of exactly these bytes; any other lone surrogate
   * becomes U+FFFD instead of throwing.
   */
  function encodePart(s) {
    const text = String(s);
    let out = '';
    let from = 0;
    for (const lone of text.matchAll(LONE_SURROGATE)) {
      const unit = lone[0].charCodeAt(0);
      out += encodeURIComponent(text.slice(from, lone.index)) +
        (unit >= 0xdc80 && unit <= 0xdcff ? '%' + (unit - 0xdc00).toString(16).toUpperCase() : '%EF%BF%BD');
      from = lone.index + 1;
    }
    return out + encodeURIComponent(text.slice(from));
  }

  /** Asset URL of a path: the base (origin and its slash) and the whole path as one component. */
  function assetUrl(base, path) {
    return base + encodePart(path);
  }

  /**
   * Tree URL of a path: keeps the folder structure in the URL so that relative references inside a
   * framed page resolve to the files beside it. Backslashes count as slashes; a leading slash (one or
   * several) becomes one %2F; every segment is encoded on its own.
   */
  function treeUrl(base, path) {
    const p = String(path).replace(/\\/g, '/');
    const lead = p.startsWith('/') ? '%2F' : '';
    const rest = p.replace(/^\/+/, '');
    return base + lead + (rest ? rest.split('/').map(encodePart).join('/') : '');
  }

  /** A name or path as the page shows it (bytes that are not UTF-8 decoded, see Viewer.nameText). */
  const shown = text => Viewer.nameText(text);

  /** Markup of the recent list: one item per library, at most twelve, every value escaped. */
  function recentHTML(libs) {
    return libs.slice(0, RECENT_MAX).map(lib => {
      const n = Number(lib.fileCount) || 0;
      const meta = n ? fmtNum(n) + T.items + '<br>' + fmtSize(lib.totalSize) : T.unscanned;
      const id = esc(lib.id);
      return '<div class="ritem' + (lib.online ? '' : ' off') + '" data-id="' + id + '" data-path="' + esc(lib.path) + '">' +
        '<span class="rdot"></span>' +
        '<span class="rtext"><span class="rname">' + esc(shown(lib.name)) + '</span>' +
        // The path line runs right to left so that it is cut at its start; the marks keep the path's
        // own order (a leading "/" would otherwise move to its end).
        '<span class="rpath">&lrm;' + esc(shown(lib.path)) + '&lrm;</span></span>' +
        '<span class="rmeta">' + meta + '</span>' +
        '<button class="rx" type="button" title="' + T.forgetTitle + '" data-forget="' + id + '">×</button></div>';
    }).join('');
  }

  /**
   * What the scan bar shows for one `scan-progress` payload: phase text, count and fill width (%).
   * An error fills the whole line, so that its red is seen (the width rule would give 0 there).
   */
  function progressView(p) {
    const phase = String(p.phase || '');
    const detail = p.detail == null ? '' : String(p.detail);
    const done = Number(p.done) || 0;
    const total = Number(p.total) || 0;
    let text = detail || phase;
    const num = total ? done + ' / ' + total : done ? done + T.items : '';
    let width = total ? Math.min(100, done / total * 100) : phase === 'walking' ? WALK_FILL : 0;
    // An error may name the library folder ("目录不在线：…"), shown as the page shows every path.
    if (phase === 'error') { text = T.scanFail + shown(detail); width = 100; }
    if (phase === 'done') text = T.scanDone;
    return { text, num, width, error: phase === 'error', done: phase === 'done' };
  }

  /**
   * The nine bridge functions for one library. `invoke(cmd, args)` is the command call, `toast(msg)`
   * shows a failure of opening or revealing; asset and tree URLs are built on `base`.
   */
  function makeBridge(base, thumbRoot, libId, invoke, toast) {
    const ask = (cmd, relPath) => invoke(cmd, { libId, relPath });
    const toAsset = path => assetUrl(base, path);
    return {
      __assetUrl: p => assetUrl(base, thumbRoot + '/' + p),
      __fileUrl: path => assetUrl(base, path),
      __treeUrl: path => treeUrl(base, path),
      __makePlayable: rel => ask('make_playable', rel).then(toAsset),
      __viewImage: rel => ask('view_image', rel).then(toAsset),
      __viewDoc: rel => ask('view_doc', rel).then(path => treeUrl(base, path)),
      __readHead: rel => ask('read_head', rel),
      __openFile: path => { invoke('open_file', { path }).catch(e => toast(T.openFail + errText(e))); },
      __revealFile: path => { invoke('reveal', { path }).catch(e => toast(T.revealFail + errText(e))); },
    };
  }

  /** The text of a rejection: commands reject with a string, script failures with an Error. */
  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // ---- the page ----

  const $ = id => document.getElementById(id);
  let scanningLibId = null;
  let toastTimer = 0;
  let reloadTimer = 0;
  let gateSeq = 0;
  /** Button actions by data-act; the library buttons join once the browser is built. */
  const ACTIONS = { pick: null, libpick: null, rescan: null, hide: hideScanBar };

  function shell() {
    const s = window.__SHELL__;
    if (!s) throw new Error('__SHELL__ is missing');
    return s;
  }

  function call(cmd, args) {
    try {
      return Promise.resolve(shell().core.invoke(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function scannedFlag(libId) {
    try { return sessionStorage.getItem(SCANNED_PREFIX + libId) !== null; } catch (e) { return false; }
  }

  function setScanned(libId) {
    try { sessionStorage.setItem(SCANNED_PREFIX + libId, '1'); } catch (e) { /* storage refused: rescans next boot */ }
  }

  function clearScanned(libId) {
    try { sessionStorage.removeItem(SCANNED_PREFIX + libId); } catch (e) { /* nothing stored then */ }
  }

  function reload() {
    location.reload();
  }

  function showToast(msg) {
    const st = $('status');
    st.textContent = msg;
    st.classList.add('on');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => st.classList.remove('on'), TOAST_MS);
  }

  function showError(msg) {
    console.error(LOG_TAG, msg);
    const el = $('gateerr');
    el.textContent = msg;
    el.hidden = false;
  }

  /** Shows the gate; with `withRecent` (the default) also lists the recent libraries. */
  function showGate(withRecent) {
    $('gate').hidden = false;
    if (withRecent === false) return Promise.resolve();
    const seq = ++gateSeq;
    return call('list_libraries').catch(() => []).then(libs => {
      if (seq !== gateSeq) return; // a later listing is on its way
      const list = Array.isArray(libs) ? libs : [];
      $('recentlist').innerHTML = recentHTML(list);
      $('recent').hidden = list.length === 0;
    });
  }

  function forgetLibrary(libId) {
    return call('forget_library', { libId }).catch(e => showError(errText(e))).then(() => showGate());
  }

  function pickFolder() {
    const btn = $('gatepick');
    btn.disabled = true;
    let asked;
    try {
      asked = Promise.resolve(shell().dialog.open({ directory: true, multiple: false, title: T.pickTitle }));
    } catch (e) {
      asked = Promise.reject(e);
    }
    return asked.then(path => {
      btn.disabled = false;
      if (typeof path === 'string' && path) return pickPath(path);
    }, e => {
      btn.disabled = false;
      showError(T.pickFail + errText(e));
    });
  }

  function pickPath(path) {
    return call('open_library', { path }).then(lib => {
      clearScanned(lib.id);
      reload();
    }, e => showError(errText(e)));
  }

  function startScan(lib) {
    scanningLibId = lib.id;
    $('sbphase').textContent = T.preparing;
    $('scanbar').hidden = false;
    call('scan_library', { libId: lib.id }).catch(e => showError(T.scanStartFail + errText(e)));
  }

  function hideScanBar() {
    $('scanbar').hidden = true;
  }

  function onProgress(p) {
    const v = progressView(p || {});
    $('scanbar').hidden = false;
    $('sbphase').textContent = v.text;
    $('sbnum').textContent = v.num;
    const fill = $('sbfill');
    fill.style.width = v.width + '%';
    if (v.error) fill.classList.add('err'); // stays red for this page load
    if (v.done) {
      if (scanningLibId !== null) setScanned(scanningLibId);
      if (!reloadTimer) reloadTimer = setTimeout(reload, RELOAD_MS);
    }
  }

  function bindProgress() {
    try {
      Promise.resolve(shell().event.listen('scan-progress', ev => onProgress(ev && ev.payload)))
        .catch(e => console.error(LOG_TAG, errText(e)));
    } catch (e) {
      console.error(LOG_TAG, errText(e));
    }
  }

  function bindAssetBridge(thumbRoot, libId) {
    const base = shell().core.convertFileSrc('');
    Object.assign(window, makeBridge(base, thumbRoot, libId, call, showToast));
  }

  function bindLibActions(lib) {
    ACTIONS.libpick = pickFolder;
    ACTIONS.rescan = () => {
      if (!lib.online) { showToast(T.rescanOffline); return; }
      clearScanned(lib.id);
      startScan(lib);
    };
  }

  /** One delegated handler per region: buttons by data-act, recent items by their data- marks. */
  function onActionClick(e) {
    const el = e.target.closest && e.target.closest('[data-act]');
    const fn = el && !el.disabled && ACTIONS[el.dataset.act];
    if (fn) fn();
  }

  function onRecentClick(e) {
    const forget = e.target.closest('[data-forget]');
    if (forget) { forgetLibrary(forget.dataset.forget); return; }
    const item = e.target.closest('.ritem');
    if (item) pickPath(item.dataset.path);
  }

  function bindRegions() {
    for (const id of ['gate', 'scanbar']) $(id).addEventListener('click', onActionClick);
    document.querySelector('.sidehead').addEventListener('click', onActionClick);
    $('recentlist').addEventListener('click', onRecentClick);
  }

  async function boot() {
    bindRegions();
    bindProgress();
    ACTIONS.pick = pickFolder; // the gate's button; the sidebar's joins with the browser
    let lib = null;
    try { lib = await call('last_library'); } catch (e) { lib = null; }
    if (!lib) { showGate(); return; }
    try {
      bindAssetBridge(await call('thumb_root', { libId: lib.id }), lib.id);
      let payload;
      try {
        performance.mark(BOOT_MARKS.asked);
        payload = await call('load_payload', { libId: lib.id });
        performance.mark(BOOT_MARKS.answered);
      } catch (e) {
        showError(T.readFail + errText(e));
        showGate();
        return;
      }
      const needScan = Boolean(lib.online) && !scannedFlag(lib.id);
      if (!payload.files.length) {
        if (needScan) { startScan(lib); return; }
        showGate(false);
        showError(lib.online ? T.emptyIndex : T.offlinePath + shown(lib.path) + '\n' + T.offlineHint);
        return;
      }
      initBrowser(payload);
      performance.mark(BOOT_MARKS.built);
      // The frame's callbacks run before its layout and paint; a task queued from one runs after them.
      requestAnimationFrame(() => setTimeout(() => performance.mark(BOOT_MARKS.painted), 0));
      bindLibActions(lib);
      if (!lib.online) showToast(T.offlineToast[0] + shown(lib.name) + T.offlineToast[1]);
      if (needScan) startScan(lib);
    } catch (e) {
      showError(T.bootFail + errText(e));
    }
  }

  boot();

  return {
    SCANNED_PREFIX, BOOT_MARKS, esc, fmtNum, fmtSize, assetUrl, treeUrl, recentHTML, progressView, makeBridge,
    showToast, showError, showGate, pickFolder, pickPath, startScan,
  };
})();
