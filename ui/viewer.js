// The quick view's previews: which kind of preview a file gets, and mounting one into the stage
// (images, RAW previews, PDF, office documents, web pages, CSV tables, text and code). Takes only its
// arguments; a late answer is applied only while the stage still carries the token of its mount.
const Viewer = (() => {
  'use strict';

  const IMAGE = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'svg', 'avif', 'ico', 'heic', 'heif', 'tif', 'tiff']);
  const OFFICE = new Set(['doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'rtf', 'pages', 'numbers', 'key', 'odt', 'ods', 'odp']);
  const TEXT = new Set(['txt', 'md', 'log', 'csv', 'srt', 'ass', 'vtt']);
  const PLAIN = new Set(['txt', 'log', 'md', 'srt', 'ass', 'vtt', 'csv']);
  const HASH = new Set(['py', 'sh', 'yml', 'yaml', 'toml', 'rb', 'conf', 'cfg', 'ps1', 'r', 'pl', 'ini']);
  const ANGLE = new Set(['html', 'htm', 'xml', 'vue', 'svelte', 'plist', 'svg']);
  const DASH = new Set(['sql', 'lua']);

  const TEXT_MAX = 2 * 1024 * 1024;
  const HL_MAX = 400 * 1024;
  const CSV_ROWS = 1000;
  const BINARY_PROBE = 8000;
  /**
   * The most characters in one block of the code view. The engine lays a text out a block at a time
   * and skips the blocks out of view, so a 2 MiB text (one line of it or 25 000) shows at once instead
   * of holding the window for seconds or minutes; a line longer than this goes on in the next block
   * (unwrapped, every such block is a row of its own, and all rows on screen are laid out whole).
   */
  const PIECE = 4096;
  /** A wrapped row holds about this many characters; it only guesses a skipped block's height. */
  const WRAP_GUESS = 80;

  const KW = ['if', 'else', 'for', 'while', 'do', 'return', 'function', 'const', 'let', 'var', 'class', 'import',
    'export', 'from', 'def', 'elif', 'in', 'of', 'new', 'try', 'catch', 'finally', 'throw', 'async', 'await',
    'public', 'private', 'protected', 'static', 'void', 'int', 'float', 'double', 'bool', 'true', 'false', 'null',
    'None', 'True', 'False', 'nil', 'this', 'self', 'fn', 'pub', 'mut', 'struct', 'enum', 'impl', 'use', 'mod',
    'match', 'type', 'interface', 'extends', 'implements', 'package', 'func', 'go', 'switch', 'case', 'break',
    'continue', 'default', 'yield', 'lambda', 'with', 'as', 'select', 'insert', 'update', 'delete', 'create',
    'table', 'where', 'join', 'and', 'or', 'not', 'end', 'then', 'echo', 'local'];

  const T = {
    loadingRaw: '正在读取原片预览…',
    loadingDoc: '正在生成预览…',
    reading: '正在读取…',
    tabPage: '网页',
    tabSource: '源码',
    failed: '预览不了：',
    openDefault: '用系统程序打开',
    binary: '看起来是二进制文件，不是文本',
    truncated: '文件较大，只显示开头 2 MB',
    emptyCsv: '空文件',
    csvCapped: '只显示前 1000 行',
  };

  let SEQ = 0;

  function esc(v) {
    return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  function errText(e) {
    return e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e);
  }

  function kindOf(ext, catCode) {
    if (catCode === 'raw') return 'raw';
    if (IMAGE.has(ext)) return 'image';
    if (ext === 'pdf') return 'pdf';
    if (OFFICE.has(ext)) return 'office';
    if (ext === 'html' || ext === 'htm') return 'html';
    if (ext === 'csv') return 'csv';
    if (catCode === 'code' || TEXT.has(ext)) return 'text';
    return 'none';
  }

  // ---- text ----

  /** The text of a file's head, or null when it looks binary (more than a tenth zero bytes at its start). */
  function decode(buf) {
    const b = buf instanceof Uint8Array ? buf : new Uint8Array(buf);
    const n = Math.min(b.length, BINARY_PROBE);
    let zeros = 0;
    for (let i = 0; i < n; i++) if (b[i] === 0) zeros++;
    if (zeros > n / 10) return null;
    if (b.length >= 2 && b[0] === 0xff && b[1] === 0xfe) return new TextDecoder('utf-16le').decode(b);
    try {
      // Streaming: a character cut off by the 2 MiB limit is held back instead of failing the text.
      return new TextDecoder('utf-8', { fatal: true }).decode(b, { stream: true });
    } catch (e) {
      return new TextDecoder('gb18030').decode(b);
    }
  }

  /** A byte of a name that is not UTF-8, as the back end sends it: the lone surrogate U+DC00+byte. */
  const ESCAPED_BYTE = /(?<![\uD800-\uDBFF])[\uDC80-\uDCFF]/;
  /** The same code units in any place: a plain class test, much cheaper than the look-behind on every name. */
  const LOW_SURROGATE = /[\uDC80-\uDCFF]/;

  /**
   * A name or path as the page shows it. A "/"-separated part that holds bytes that are not UTF-8 is
   * decoded from its bytes the way a text file's head is: as GB18030 when they are well-formed
   * GB18030 (names from Chinese archives), else with each such byte shown as \xHH.
   */
  function nameText(v) {
    const text = String(v == null ? '' : v);
    if (!LOW_SURROGATE.test(text) || !ESCAPED_BYTE.test(text)) return text;
    return text.split('/').map(part => (ESCAPED_BYTE.test(part) ? partText(part) : part)).join('/');
  }

  function partText(part) {
    const bytes = [];
    const utf8 = new TextEncoder();
    for (const ch of part) {
      const cp = ch.codePointAt(0);
      if (cp >= 0xdc80 && cp <= 0xdcff) bytes.push(cp - 0xdc00);
      else bytes.push(...utf8.encode(ch));
    }
    try {
      return new TextDecoder('gb18030', { fatal: true }).decode(new Uint8Array(bytes));
    } catch (e) {
      return Array.from(part, ch => {
        const cp = ch.codePointAt(0);
        return cp >= 0xdc80 && cp <= 0xdcff ? '\\x' + (cp - 0xdc00).toString(16).toUpperCase() : ch;
      }).join('');
    }
  }

  const STRINGS = '"(?:[^"\\\\\\n]|\\\\[^\\n])*"|\'(?:[^\'\\\\\\n]|\\\\[^\\n])*\'|`(?:[^`\\\\]|\\\\[\\s\\S])*`';
  const PATTERNS = new Map();

  function commentPattern(ext) {
    if (HASH.has(ext)) return '#[^\\n]*';
    if (ANGLE.has(ext)) return '<!--[\\s\\S]*?-->';
    if (DASH.has(ext)) return '--[^\\n]*';
    return '\\/\\/[^\\n]*|\\/\\*[\\s\\S]*?\\*\\/';
  }

  function patternFor(ext) {
    const comment = commentPattern(ext);
    if (!PATTERNS.has(comment)) {
      PATTERNS.set(comment, `(${comment})|(${STRINGS})|(\\b\\d[A-Za-z0-9_.]*)|\\b(${KW.join('|')})\\b`);
    }
    return new RegExp(PATTERNS.get(comment), 'gi');
  }

  /** The marked runs of a text, [start, end, class] in order: one pass of one expression, so a comment
   *  marker inside a string stays part of the string. */
  function runsOf(text, ext) {
    const re = patternFor(ext);
    const runs = [];
    for (let m = re.exec(text); m; m = re.exec(text)) {
      runs.push([m.index, re.lastIndex, m[1] !== undefined ? 'hc' : m[2] !== undefined ? 'hs' : m[3] !== undefined ? 'hn' : 'hk']);
    }
    return runs;
  }

  /**
   * A writer of consecutive stretches of `text` as escaped markup with its runs marked; a run that goes
   * on past the end of a stretch is closed there and opened again at the start of the next one.
   */
  function markWriter(text, runs) {
    let k = 0;
    return (a, b) => {
      let out = '';
      let at = a;
      while (k < runs.length && runs[k][0] < b) {
        const [start, end, cls] = runs[k];
        const from = Math.max(start, at);
        const to = Math.min(end, b);
        out += esc(text.slice(at, from)) + `<i class="${cls}">${esc(text.slice(from, to))}</i>`;
        at = to;
        if (end > b) break;
        k++;
      }
      return out + esc(text.slice(at, b));
    };
  }

  function highlight(text, ext) {
    return markWriter(text, runsOf(text, ext))(0, text.length);
  }

  const isLowSurrogate = c => c >= 0xdc00 && c <= 0xdfff;

  /** Where the blocks of a text end: after the last line feed within PIECE characters, else PIECE
   *  characters on inside the line (one fewer where that would part a surrogate pair). */
  function pieceEnds(text) {
    const ends = [];
    let nl = text.indexOf('\n');
    for (let a = 0; a < text.length;) {
      if (nl >= 0 && nl < a) nl = text.indexOf('\n', a);
      let b = Math.min(a + PIECE, text.length);
      if (b < text.length) {
        if (nl >= 0 && nl < b) b = text.lastIndexOf('\n', b - 1) + 1;
        else if (isLowSurrogate(text.charCodeAt(b))) b -= 1;
      }
      ends.push(b);
      a = b;
    }
    return ends;
  }

  function countLF(text, a, b) {
    let n = 0;
    for (let i = a; i < b; i++) if (text.charCodeAt(i) === 10) n++;
    return n;
  }

  /**
   * Source and numbers in blocks of at most PIECE characters. A block carries its rows in --rows, the
   * height the engine gives it while it skips it; unwrapped that height is exact, so each block of
   * numbers stays beside its block of source. A block that goes on with the line of the block before
   * starts with a row without a number.
   */
  function piecesHTML(text, write, plain) {
    let src = '';
    let ln = '';
    let line = 1;
    let a = 0;
    for (const b of pieceEnds(text)) {
      const feeds = countLF(text, a, b);
      const endsLine = text[b - 1] === '\n';
      const rows = feeds + (endsLine ? 0 : 1);
      src += `<div class="pc" style="--rows:${plain ? rows + Math.floor((b - a) / WRAP_GUESS) : rows}">${write(a, b)}</div>`;
      if (!plain) {
        const nums = a === 0 || text[a - 1] === '\n' ? [] : [' '];
        // The line after a final line feed is counted too (in the last block), as in an unbroken view.
        const starts = feeds + (nums.length ? 0 : 1) - (endsLine && b < text.length ? 1 : 0);
        for (let i = 0; i < starts; i++) nums.push(line++);
        ln += `<div class="pc" style="--rows:${rows}">${nums.join('\n')}</div>`;
      }
      a = b;
    }
    // The number column is as wide as its widest number also while the blocks that hold it are skipped.
    const digits = plain ? '' : ` style="--digits:${String(line - 1).length}"`;
    return `<pre class="ln"${digits}>${ln}</pre><pre class="src">${src}</pre>`;
  }

  /** 1 to the line count (line feeds plus one), one number per line. */
  function numbersOf(text) {
    const lines = countLF(text, 0, text.length) + 1;
    const list = new Array(lines);
    for (let i = 0; i < lines; i++) list[i] = i + 1;
    return list.join('\n');
  }

  function codeHTML(text, ext) {
    if (ext === 'json' && text.length < HL_MAX) {
      try {
        text = JSON.stringify(JSON.parse(text), null, 2);
      } catch (e) {
        // shown as it stands
      }
    }
    const plain = PLAIN.has(ext);
    const write = plain || text.length > HL_MAX ? (a, b) => esc(text.slice(a, b)) : markWriter(text, runsOf(text, ext));
    const inner = text.length > PIECE
      ? piecesHTML(text, write, plain)
      : `<pre class="ln">${plain ? '' : numbersOf(text)}</pre><pre class="src">${write(0, text.length)}</pre>`;
    return `<div class="vcode${plain ? ' wrap' : ''}">${inner}</div>`;
  }

  // ---- CSV ----

  function count(s, c) {
    let n = 0;
    for (const x of s) if (x === c) n++;
    return n;
  }

  /** Rows of cells (at most CSV_ROWS, the header row included); `capped` when the walk stopped there. */
  function parseCSV(text) {
    const nl = text.indexOf('\n');
    const first = nl < 0 ? text : text.slice(0, nl);
    const sep = count(first, '\t') > count(first, ',') ? '\t' : ',';
    const rows = [];
    let row = [];
    let cell = '';
    let quoted = false;
    let pending = false;
    for (let i = 0; i < text.length && rows.length < CSV_ROWS; i++) {
      const c = text[i];
      pending = true;
      if (quoted) {
        if (c !== '"') cell += c;
        else if (text[i + 1] === '"') {
          cell += '"';
          i++;
        } else quoted = false;
      } else if (c === '"') {
        quoted = true;
      } else if (c === sep) {
        row.push(cell);
        cell = '';
      } else if (c === '\n') {
        row.push(cell.endsWith('\r') ? cell.slice(0, -1) : cell);
        rows.push(row);
        row = [];
        cell = '';
        pending = false;
      } else {
        cell += c;
      }
    }
    if (pending && rows.length < CSV_ROWS) {
      row.push(cell);
      rows.push(row);
    }
    return { rows, capped: rows.length >= CSV_ROWS };
  }

  function csvHTML(text) {
    const { rows, capped } = parseCSV(text);
    if (!rows.length) return `<div class="mvmsg">${esc(T.emptyCsv)}</div>`;
    const cells = (r, tag) => r.map(c => `<${tag}>${esc(c)}</${tag}>`).join('');
    let body = '';
    for (let k = 1; k < rows.length; k++) body += `<tr><td class="rn">${k}</td>${cells(rows[k], 'td')}</tr>`;
    const table = `<div class="vtable"><table><thead><tr><th class="rn"></th>${cells(rows[0], 'th')}</tr></thead><tbody>${body}</tbody></table></div>`;
    return table + (capped ? `<div class="vnote">${esc(T.csvCapped)}</div>` : '');
  }

  function truncNote(size) {
    return size > TEXT_MAX ? `<div class="vnote">${esc(T.truncated)}</div>` : '';
  }

  // ---- mounting ----

  function loading(box, text) {
    box.innerHTML = `<div class="mvmsg">${esc(text)}</div>`;
  }

  /** A sandboxed frame may run its scripts but has no same-origin rights: no shell interface, no storage. */
  function frame(box, url, sandbox, white) {
    const f = document.createElement('iframe');
    f.className = white ? 'vdoc white' : 'vdoc';
    if (sandbox) f.setAttribute('sandbox', 'allow-scripts');
    f.src = url;
    box.replaceChildren(f);
  }

  /** What the stage's one delegated click handler acts on: the options of the stage's latest mount. */
  const MOUNTED = new WeakMap();

  function onStageClick(e) {
    const stage = e.currentTarget;
    const m = MOUNTED.get(stage);
    if (!m || stage.dataset.vt !== m.token) return;
    if (e.target.closest('[data-vopen]')) {
      m.o.onOpen();
      return;
    }
    const tab = e.target.closest('[data-v]');
    if (tab && m.showTab) m.showTab(tab.dataset.v);
  }

  function mount(stage, kind, o) {
    const token = String(++SEQ);
    stage.dataset.vt = token;
    const m = { token, o, showTab: null };
    if (!MOUNTED.has(stage)) stage.addEventListener('click', onStageClick);
    MOUNTED.set(stage, m);
    const live = () => stage.isConnected && stage.dataset.vt === token;
    const fail = e => {
      if (!live()) return;
      stage.innerHTML = `<div class="mvmsg">${esc(T.failed + errText(e))}<br>` +
        `<button class="btn" type="button" data-vopen="1">${esc(T.openDefault)}</button></div>`;
    };
    stage.innerHTML = '';
    if (kind === 'image' || kind === 'raw') mountImage(stage, kind, o, live, fail);
    else if (kind === 'pdf') frame(stage, o.url, false, false);
    else if (kind === 'html') mountHtml(stage, m, o, live, fail);
    else if (kind === 'office') mountOffice(stage, o, live, fail);
    else if (kind === 'csv' || kind === 'text') mountText(stage, kind, o, live, fail);
  }

  function mountImage(stage, kind, o, live, fail) {
    const img = document.createElement('img');
    img.className = kind === 'image' && o.ext === 'svg' ? 'vimg vec' : 'vimg';
    img.alt = '';
    if (kind === 'image') {
      img.addEventListener('error', () => {
        if (!live()) return;
        window.__viewImage(o.rel).then(url => {
          if (live()) img.src = url;
        }, fail);
      }, { once: true });
      img.src = o.url;
      stage.appendChild(img);
      return;
    }
    if (o.thumb) img.src = o.thumb;
    const badge = document.createElement('div');
    badge.className = 'vbadge';
    badge.textContent = T.loadingRaw;
    stage.append(img, badge);
    window.__viewImage(o.rel).then(url => {
      if (!live()) return;
      img.addEventListener('load', function done() {
        if (img.getAttribute('src') !== url) return;
        img.removeEventListener('load', done);
        badge.remove();
      });
      img.src = url;
    }, fail);
  }

  function mountOffice(stage, o, live, fail) {
    loading(stage, T.loadingDoc);
    window.__viewDoc(o.rel).then(url => {
      if (!live()) return;
      // A PDF is drawn by the engine itself; a page from a converter needs its scripts (sheet tabs).
      if (/\.pdf$/i.test(url)) frame(stage, url, false, false);
      else frame(stage, url, true, true);
    }, fail);
  }

  function mountText(stage, kind, o, live, fail) {
    loading(stage, T.reading);
    window.__readHead(o.rel).then(buf => {
      if (!live()) return;
      const text = decode(buf);
      if (text === null) {
        fail(T.binary);
        return;
      }
      stage.innerHTML = `<div class="vwrap">${kind === 'csv' ? csvHTML(text) : codeHTML(text, o.ext)}${truncNote(o.size)}</div>`;
    }, fail);
  }

  function mountHtml(stage, m, o, live, fail) {
    stage.innerHTML = `<div class="vwrap"><div class="vtabs"><button type="button" data-v="page">${esc(T.tabPage)}</button>` +
      `<button type="button" data-v="src">${esc(T.tabSource)}</button></div><div class="vbody"></div></div>`;
    const body = stage.querySelector('.vbody');
    let shown = 0;
    m.showTab = v => {
      const mine = ++shown;
      for (const b of stage.querySelectorAll('[data-v]')) b.classList.toggle('on', b.dataset.v === v);
      if (v === 'page') {
        frame(body, o.treeUrl, true, true);
        return;
      }
      loading(body, T.reading);
      window.__readHead(o.rel).then(buf => {
        if (!live() || shown !== mine) return;
        const text = decode(buf);
        body.innerHTML = codeHTML(text === null ? '' : text, 'html') + truncNote(o.size);
      }, e => {
        if (shown === mine) fail(e);
      });
    };
    m.showTab('page');
  }

  return { kindOf, mount, decode, nameText, codeHTML, highlight, parseCSV, csvHTML, truncNote, TEXT_MAX, HL_MAX, CSV_ROWS };
})();
