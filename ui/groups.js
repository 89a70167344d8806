// Folder groups of the group scope: cutting a sorted file list by folder, ordering the groups by path,
// and the markup of a group head. Pure functions; the collapsed set stays with the browser.
window.FolderGroups = (function () {
  'use strict';

  const T = {
    self: '直接放在这一层的文件',
    expand: '点击展开',
    collapse: '点击折叠',
    go: '进入 ›',
    goTitle: '进入这个文件夹',
    count: ' 个 · ',
  };

  /** Folder names compare as people read them: Chinese collation, digit runs by their value. */
  const COLL = new Intl.Collator('zh', { numeric: true });

  function esc(v) {
    return String(v == null ? '' : v).replace(/[&<>"]/g, c =>
      c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&quot;');
  }

  /** Segment by segment; a path that is a prefix of the other (a parent, the root) comes first. */
  function comparePaths(a, b) {
    const x = a ? a.split('/') : [];
    const y = b ? b.split('/') : [];
    const n = Math.min(x.length, y.length);
    for (let i = 0; i < n; i++) {
      const c = COLL.compare(x[i], y[i]);
      if (c) return c;
    }
    return x.length - y.length;
  }

  /**
   * Gathers `files` (FileRows in their sorted order) by folder index into groups ordered by folder
   * path. Answers {groups: [{dir, n, size}], files}: the files of every group not in `collapsed`,
   * group after group. Groups that compare equal keep the order of their first file.
   */
  function build(files, dirs, collapsed) {
    const byDir = new Map();
    const order = [];
    for (const f of files) {
      let g = byDir.get(f[0]);
      if (!g) {
        g = { dir: dirs[f[0]] == null ? '' : dirs[f[0]], n: 0, size: 0, files: [] };
        byDir.set(f[0], g);
        order.push(g);
      }
      g.n += 1;
      g.size += Number(f[2]) || 0;
      g.files.push(f);
    }
    order.sort((a, b) => comparePaths(a.dir, b.dir)); // Array sort is stable
    const list = [];
    for (const g of order) if (!collapsed.has(g.dir)) for (const f of g.files) list.push(f);
    return { groups: order.map(g => ({ dir: g.dir, n: g.n, size: g.size })), files: list };
  }

  /** The group's folder as seen from `base`: empty for `base` itself. */
  function labelOf(dir, base) {
    if (dir === base) return '';
    if (base && dir.startsWith(base + '/')) return dir.slice(base.length + 1);
    return dir;
  }

  /**
   * Markup of one group head. `o`: {collapsed, list, icon, fmtNum, fmtSize}; in list mode the head
   * sits in a table row whose one cell spans the ten columns.
   */
  function headHTML(g, base, o) {
    const label = labelOf(g.dir, base);
    const path = label
      ? '<span class="ghp">' + label.split('/').map(part => esc(Viewer.nameText(part))).join('<i>/</i>') + '</span>'
      : '<span class="ghp self">' + T.self + '</span>';
    const go = label
      ? '<button class="ghgo" type="button" data-fd="' + esc(g.dir) + '" title="' + T.goTitle + '">' + T.go + '</button>'
      : '';
    const head = '<div class="gh' + (o.collapsed ? ' off' : '') + '" data-gdir="' + esc(g.dir) + '" title="' +
      (o.collapsed ? T.expand : T.collapse) + '"><span class="tw' + (o.collapsed ? '' : ' open') + '">▶</span>' +
      (o.icon || '') + path + '<span class="ghn">' + o.fmtNum(g.n) + T.count + o.fmtSize(g.size) + '</span>' + go + '</div>';
    return o.list ? '<tr class="ghr"><td colspan="10">' + head + '</td></tr>' : head;
  }

  return { build, headHTML, comparePaths };
})();
