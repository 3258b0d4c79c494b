/*
 * The map tab of the overview (every network) and of a network page: each device with a known
 * position as a pin coloured by its state, clustered where they crowd, cameras joined to their
 * station by a thin line, a tap opening the device page; a legend that filters by state; the
 * devices without a position listed below. Leaflet and its cluster plug-in are loaded the first
 * time the tab opens (from the page's <template id="map-assets">), so the pages do not carry
 * them until then. Without configured tiles the map draws on a plain background with a scale
 * and a coordinate grid and fetches no tile.
 *
 * The tab opens by itself when the address ends in #map. window.GeoMap exposes what is drawn.
 */
(function(global) {
'use strict';

const STATES = [
  {key: 'lost', label: '失联', color: '#d0302f'},
  {key: 'problem', label: '故障', color: '#f07c12'},
  {key: 'late', label: '即将失联', color: '#d9b400'},
  {key: 'ok', label: '正常', color: '#2e9e5b'},
  {key: 'ignored', label: '已忽略', color: '#9aa0a6'},
];
const COLOR = Object.fromEntries(STATES.map((s) => [s.key, s.color]));
const RANK = Object.fromEntries(STATES.map((s, i) => [s.key, i]));

const api =
    U.query('network') ? '/api/network/map/' + encodeURIComponent(U.query('network')) : '/api/map';
let opened = null;  // the promise of the first opening

// Each <link> and <script> of the template, in order, each loaded before the next.
async function loadAssets() {
  const tpl = document.getElementById('map-assets');
  for (const el of tpl.content.children) {
    await new Promise((resolve, reject) => {
      const copy = document.createElement(el.tagName);
      for (const a of el.attributes) copy.setAttribute(a.name, a.value);
      copy.onload = resolve;
      copy.onerror = () => reject(new Error('cannot load ' + (el.src || el.href)));
      document.head.appendChild(copy);
    });
  }
}

function name(d) {
  return d.alias ? d.alias + ' (' + d.ident + ')' : String(d.ident);
}

function pinIcon(d) {
  const cls = 'geo-pin geo-' + d.state + (d.category === 'station' ? ' geo-station' : '') +
      (d.moved ? ' geo-moved' : '');
  return L.divIcon({
    className: cls,
    html: '<span class="geo-dot" data-ident="' + d.ident + '" style="background:' + COLOR[d.state] +
        '"></span>',
    iconSize: [24, 24],
    iconAnchor: [12, 12],
  });
}

// A cluster takes the colour of the worst state among its devices.
function clusterIcon(cluster) {
  let worst = 'ignored';
  for (const m of cluster.getAllChildMarkers())
    if (RANK[m.device.state] < RANK[worst]) worst = m.device.state;
  return L.divIcon({
    className: 'geo-cluster',
    html: '<div style="background:' + COLOR[worst] + '">' + cluster.getChildCount() + '</div>',
    iconSize: [34, 34],
  });
}

// Lines of latitude and longitude at a round step that gives three to eight of each over the
// view, labelled at the left and bottom edges.
function coordinateGrid(map) {
  const layer = L.layerGroup().addTo(map);
  const steps = [10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001, 0.0005];
  function draw() {
    layer.clearLayers();
    const b = map.getBounds();
    const span = Math.max(b.getNorth() - b.getSouth(), b.getEast() - b.getWest());
    const step = steps.find((s) => span / s >= 3) || steps[steps.length - 1];
    const digits = Math.max(0, Math.ceil(-Math.log10(step)));
    const style = {color: '#b9bfae', weight: 1, interactive: false};
    const label = (at, text, anchor) => L.marker(at, {
                                           icon: L.divIcon({
                                             className: 'geo-grid-label',
                                             html: text,
                                             iconSize: [60, 12],
                                             iconAnchor: anchor,
                                           }),
                                           interactive: false,
                                           keyboard: false,
                                         }).addTo(layer);
    for (let lat = Math.ceil(b.getSouth() / step) * step; lat <= b.getNorth(); lat += step) {
      L.polyline([[lat, b.getWest()], [lat, b.getEast()]], style).addTo(layer);
      label([lat, b.getWest()], lat.toFixed(digits) + '°' + (lat >= 0 ? 'N' : 'S'), [-3, 12]);
    }
    for (let lon = Math.ceil(b.getWest() / step) * step; lon <= b.getEast(); lon += step) {
      L.polyline([[b.getSouth(), lon], [b.getNorth(), lon]], style).addTo(layer);
      label([b.getSouth(), lon], lon.toFixed(digits) + '°' + (lon >= 0 ? 'E' : 'W'), [-3, 14]);
    }
  }
  map.on('moveend', draw);
  draw();
}

function legend(map, counts, moved, onChange) {
  const shown = new Set(STATES.map((s) => s.key));
  const control = L.control({position: 'topright'});
  control.onAdd = () => {
    const box = L.DomUtil.create('div', 'geo-legend');
    L.DomEvent.disableClickPropagation(box);
    for (const s of STATES) {
      const row = $('<label></label>').attr('data-state', s.key);
      const toggle = $('<input type="checkbox" checked>').on('change', function() {
        if (this.checked)
          shown.add(s.key);
        else
          shown.delete(s.key);
        onChange(shown);
      });
      row.append(
          toggle, $('<span class="geo-swatch"></span>').css('background', s.color),
          $('<span></span>').text(s.label + ' ' + (counts[s.key] || 0)));
      $(box).append(row);
    }
    if (moved) $(box).append($('<div class="geo-note"></div>').text('! 位置移动 ' + moved));
    return box;
  };
  control.addTo(map);
}

function unplacedList(list) {
  const box = $('#geo-unplaced').empty();
  if (!list.length) return;
  const items = [{label: '无位置信息的设备（' + list.length + '）', level: 0}].concat(
      list.map((d) => ({
                 label: U.esc(name(d)),
                 data: (STATES.find((s) => s.key === d.state) || {label: d.state}).label,
                 level: d.state === 'lost' ? 2 :
                     d.state === 'ok'      ? 1 :
                                             0,
                 links: [{caption: name(d), uri: './device.html?id=' + d.id}],
               })));
  box.append(U.infoList(items));
}

function draw(el, data) {
  const map = L.map(el, {preferCanvas: true, maxZoom: 19, attributionControl: !!data.tiles});
  if (data.tiles) {
    L.tileLayer(data.tiles.url, {attribution: U.esc(data.tiles.attribution || ''), maxZoom: 19})
        .addTo(map);
  } else {
    el.classList.add('geo-plain');
  }
  L.control.scale({imperial: false}).addTo(map);

  const byIdent = new Map(data.devices.map((d) => [d.ident, d]));
  const markers = data.devices.map((d) => {
    const m = L.marker([d.latitude, d.longitude], {icon: pinIcon(d), title: name(d)});
    m.device = d;
    m.on('click', () => {
      location.href = './device.html?id=' + d.id;
    });
    return m;
  });
  const clusters = L.markerClusterGroup({
    showCoverageOnHover: false,
    maxClusterRadius: 45,
    disableClusteringAtZoom: 17,
    chunkedLoading: true,
    iconCreateFunction: clusterIcon,
  });
  const lines = L.layerGroup();
  function apply(shown) {
    const visible = markers.filter((m) => shown.has(m.device.state));
    clusters.clearLayers();
    clusters.addLayers(visible);
    lines.clearLayers();
    for (const m of visible) {
      const d = m.device, up = byIdent.get(d.parent);
      if (d.category !== 'camera' || !up || !shown.has(up.state)) continue;
      L.polyline(
           [[up.latitude, up.longitude], [d.latitude, d.longitude]],
           {color: '#4a5a4f', weight: 1, opacity: 0.55, interactive: false})
          .addTo(lines);
    }
    api_.visible = visible.map((m) => m.device);
  }
  // The lines only where pins stand apart; zoomed out they would cover the map.
  const showLines = () => {
    if (map.getZoom() >= 15)
      lines.addTo(map);
    else
      lines.remove();
  };
  map.on('zoomend', showLines);
  clusters.addTo(map);
  const counts = {};
  for (const d of data.devices) counts[d.state] = (counts[d.state] || 0) + 1;
  legend(map, counts, data.devices.filter((d) => d.moved).length, apply);
  apply(new Set(STATES.map((s) => s.key)));
  if (markers.length) {
    map.fitBounds(L.latLngBounds(markers.map((m) => m.getLatLng())), {padding: [24, 24]});
  } else {
    map.setView([35, 105], 4);
    $('<div class="geo-empty">没有带位置信息的设备</div>').appendTo(el);
  }
  showLines();
  if (!data.tiles) coordinateGrid(map);
  unplacedList(data.unplaced);
  api_.map = map;
  api_.clusters = clusters;
  api_.lines = lines;
}

// What the map draws, for whoever looks at the page (the browser test among them).
const api_ = {
  colors: COLOR,
  data: null,
  visible: [],
  map: null,
  ready: false,
  // Zooms to the device `ident` until its own pin shows.
  focus(ident) {
    const m = api_.clusters.getLayers().find((l) => l.device.ident === ident);
    if (m) api_.clusters.zoomToShowLayer(m);
    return !!m;
  },
};
global.GeoMap = api_;

function open() {
  if (!opened) {
    opened = Promise.all([loadAssets(), U.get(api)]).then(([, data]) => {
      api_.data = data;
      draw(document.getElementById('geo-map'), data);
      api_.ready = true;
    });
    opened.catch(() => {
      opened = null;
    });
  } else if (api_.map) {
    api_.map.invalidateSize();
  }
  return opened;
}

$('[data-tab=map]').on('click', () => {
  // The pane is shown by the page's tab switch; Leaflet measures it afterwards.
  setTimeout(() => open().catch(() => {}), 0);
});
if (location.hash === '#map') $('[data-tab=map]').first().trigger('click');
})(window);
