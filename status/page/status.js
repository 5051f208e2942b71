"use strict";
(function () {
  var refreshMs = 5000;
  var lastGood = null;   // when the last answer came
  var timer = null;
  var busy = false;      // a request is on its way

  function $(id) { return document.getElementById(id); }
  function text(id, value) { $(id).textContent = value; }

  function clock(seconds) {
    if (!seconds) return "\u2013";
    var when = new Date(seconds * 1000);
    var now = new Date();
    var time = when.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
    if (when.toDateString() === now.toDateString()) return time;
    return when.toLocaleDateString([], { day: "numeric", month: "short" }) + " " + time;
  }
  function span(seconds) {
    if (seconds < 60) return Math.max(0, Math.round(seconds)) + " s";
    var minutes = Math.floor(seconds / 60);
    if (minutes < 60) return minutes + " min";
    var hours = Math.floor(minutes / 60);
    if (hours < 48) return hours + " h " + (minutes % 60) + " min";
    return Math.floor(hours / 24) + " days";
  }
  function millis(value) {
    if (value === null || value === undefined) return "\u2013";
    return (value < 10 ? value.toFixed(2) : value < 100 ? value.toFixed(1) : value.toFixed(0)) + " ms";
  }
  function count(value) { return Number(value).toLocaleString(); }

  function showDatabase(status) {
    var state = $("database-state");
    var db = status.database;
    var now = status.kestrel.now;
    if (db.connected) {
      state.className = "good";
      state.textContent = "Connected since " + clock(db.since) + " (" + span(now - db.since) + ")";
    } else {
      state.className = "bad";
      state.textContent = "Not connected" + (db.since ? ": gone since " + clock(db.since) + " (" + span(now - db.since) + ")" : "") +
        ". Scans get the offline text.";
    }
  }

  // Open or closed, by the shop's hours (when "[Shop] Hours" sets them).
  function showShop(status) {
    var state = $("shop-state");
    var shop = status.shop;
    state.hidden = !shop || !shop.hours_set;
    if (state.hidden) return;
    state.className = shop.open ? "good" : "";
    state.textContent = "Shop " + (shop.open ? "open" : "closed") + " (hours: " + shop.hours + ")";
  }

  // What the bridge says of the price database behind it (when kestrel reads it).
  function showPriceDatabase(status) {
    var state = $("price-database-state");
    var price = status.price_database;
    var rows = $("outcome-rows");
    if (!price || !price.watched) {
      $("database").classList.remove("down");
      state.hidden = true;
      rows.hidden = true;
      return;
    }
    state.hidden = false;
    var now = status.kestrel.now;
    if (!price.known) {
      state.className = "bad";
      state.textContent = "Behind the bridge: unknown (the bridge's status cannot be read: " + price.reason + ")";
    } else if (price.up) {
      state.className = "good";
      state.textContent = "Behind the bridge: up (" + price.engine + " " + price.address + ")";
    } else {
      var how = price.answering === "fallback" ? "from the fallback" :
        price.answering === "last-known prices" ? "with last-known prices" : "with the error text";
      state.className = "bad";
      state.textContent = "Behind the bridge: unreachable since " + clock(price.down_since) +
        " (" + span(now - price.down_since) + "), answering " + how;
    }
    $("database").classList.toggle("down", state.className === "bad");
    // The bridge is there, the database behind it is not: the connection is no good news.
    if (state.className === "bad" && status.database.connected) {
      var line = $("database-state");
      line.className = "warn";
      line.textContent = "The bridge is connected (since " + clock(status.database.since) + "), but:";
    }
    rows.hidden = !price.known;
    if (!price.known) return;
    [["today", price.today], ["hour", price.last_hour]].forEach(function (part) {
      text(part[0] + "-found", count(part[1].found));
      text(part[0] + "-not-found", count(part[1].not_found));
      text(part[0] + "-error", count(part[1].error));
      text(part[0] + "-cached", count(part[1].cached));
      text(part[0] + "-fallback", count(part[1].fallback));
    });
  }

  function showCounts(status) {
    var parts = [["today", status.today], ["hour", status.last_hour]];
    parts.forEach(function (part) {
      var figures = part[1];
      text(part[0] + "-scans", count(figures.scans));
      text(part[0] + "-answered", count(figures.answered));
      text(part[0] + "-offline", count(figures.offline));
      text(part[0] + "-timeouts", count(figures.answer_timeouts));
      text(part[0] + "-median", millis(figures.answer_ms_median));
      text(part[0] + "-p99", millis(figures.answer_ms_p99));
    });
  }

  var svgNs = "http://www.w3.org/2000/svg";
  function svg(name, attributes, content) {
    var element = document.createElementNS(svgNs, name);
    Object.keys(attributes).forEach(function (key) { element.setAttribute(key, attributes[key]); });
    if (content !== undefined) element.textContent = content;
    return element;
  }
  function niceTop(value) {
    if (value <= 0) return 1;
    var step = Math.pow(10, Math.floor(Math.log10(value)));
    var scaled = value / step;
    return (scaled <= 1 ? 1 : scaled <= 2 ? 2 : scaled <= 5 ? 5 : 10) * step;
  }

  function showChart(status) {
    var chart = $("chart");
    var minutes = status.minutes;
    // Drawn at the chart's own size, so that its text stays the page's size.
    var wide = Math.max(300, Math.round(chart.getBoundingClientRect().width));
    chart.setAttribute("viewBox", "0 0 " + wide + " 240");
    var left = 48, right = wide - 64, top = 12, bottom = 206;
    var width = right - left, height = bottom - top;
    var scansTop = niceTop(Math.max.apply(null, minutes.map(function (m) { return m.scans; })));
    var timesTop = niceTop(Math.max.apply(null, minutes.map(function (m) { return m.answer_ms_p99 || 0; })));
    var x = function (i) { return (left + width * i / (minutes.length - 1)).toFixed(1); };
    var points = minutes.map(function (m, i) {
      return x(i) + "," + (bottom - height * m.scans / scansTop).toFixed(1);
    });
    $("chart-scans").setAttribute("points", points.join(" "));
    var dots = $("chart-dots");
    dots.textContent = "";
    ["median", "p99"].forEach(function (which) {
      var d = "", pen = "M";
      minutes.forEach(function (m, i) {
        var value = m["answer_ms_" + which];
        if (value === null) { pen = "M"; return; }
        var y = (bottom - height * value / timesTop).toFixed(1);
        d += pen + x(i) + "," + y + " ";
        pen = "L";
        dots.appendChild(svg("circle", { cx: x(i), cy: y, r: 2.5, "class": which }));
      });
      $("chart-" + which).setAttribute("d", d);
    });
    var grid = $("chart-grid"), labels = $("chart-labels");
    grid.textContent = "";
    labels.textContent = "";
    [0, 0.5, 1].forEach(function (f) {
      var y = (bottom - height * f).toFixed(1);
      grid.appendChild(svg("line", { x1: left, x2: right, y1: y, y2: y }));
      labels.appendChild(svg("text", { x: left - 6, y: y, "text-anchor": "end", "dominant-baseline": "middle" },
        count(scansTop * f)));
      labels.appendChild(svg("text", { x: right + 6, y: y, "dominant-baseline": "middle" },
        f === 0 ? "0 ms" : (timesTop * f).toLocaleString() + " ms"));
    });
    var marks = wide < 520 ? [0, 30, 59] : [0, 15, 30, 45, 59];
    marks.forEach(function (i) {
      labels.appendChild(svg("text", { x: x(i), y: 228, "text-anchor": i === 0 ? "start" : i === 59 ? "end" : "middle" },
        clock(minutes[i].start)));
    });
  }

  function cell(row, label, value) {
    var td = document.createElement("td");
    td.setAttribute("data-label", label);
    td.textContent = value;
    row.appendChild(td);
    return td;
  }

  // With [Groups]: a column of each device's groups, and each group's count.
  function showGroups(status) {
    var groups = status.groups || [];
    var head = $("devices").tHead.rows[0];
    var column = $("groups-column");
    if (groups.length && !column) {
      column = document.createElement("th");
      column.id = "groups-column";
      column.scope = "col";
      column.textContent = "Groups";
      head.appendChild(column);
    } else if (!groups.length && column) {
      head.removeChild(column);
    }
    var summary = $("group-summary");
    summary.hidden = !groups.length;
    summary.textContent = groups.map(function (group) {
      return group.name + ": " + group.connected + " connected" + (group.missing ? ", " + group.missing + " missing" : "");
    }).join(" \u00b7 ");
    return groups.length > 0;
  }

  function showDevices(status) {
    var body = $("devices").tBodies[0];
    var rows = document.createDocumentFragment();
    var grouped = showGroups(status);
    status.missing.forEach(function (device) {
      var row = document.createElement("tr");
      row.className = "missing";
      cell(row, "Name", device.name);
      cell(row, "Location", device.location);
      cell(row, "ID", device.address || "");
      cell(row, "Model", "");
      cell(row, "Connected", "Missing since " + clock(device.since));
      cell(row, "Scans", "");
      cell(row, "Last scan", device.last_scan ? clock(device.last_scan) : "");
      if (grouped) cell(row, "Groups", (device.groups || []).join(", "));
      rows.appendChild(row);
    });
    status.devices.forEach(function (device) {
      var row = document.createElement("tr");
      row.className = "up";
      cell(row, "Name", device.name);
      cell(row, "Location", device.location);
      cell(row, "ID", device.id);
      cell(row, "Model", device.model);
      cell(row, "Connected", "Since " + clock(device.connected_since));
      cell(row, "Scans", count(device.scans));
      cell(row, "Last scan", device.last_scan ? clock(device.last_scan) : "none yet");
      if (grouped) cell(row, "Groups", (device.groups || []).join(", "));
      rows.appendChild(row);
    });
    body.textContent = "";
    body.appendChild(rows);
    var summary = status.devices.length + " connected";
    if (status.missing.length) summary += ", " + status.missing.length + " missing";
    text("device-summary", "(" + summary + ")");
  }

  // The first line: everything works, or what needs attention, in words.
  function showSummary(status) {
    var needs = [];
    if (!status.database.connected) needs.push("no price database application is connected: scans get the offline text");
    var price = status.price_database;
    if (price && price.watched && !price.known) needs.push("the bridge's status cannot be read");
    else if (price && price.watched && !price.up) needs.push("the price database behind the bridge does not answer");
    var missing = status.missing.length;
    if (missing) needs.push(missing + (missing === 1 ? " price checker is" : " price checkers are") + " missing (" +
      status.missing.map(function (device) { return device.name; }).join(", ") + ")");
    var line = $("summary");
    line.hidden = false;
    line.className = needs.length ? "bad" : "good";
    line.textContent = needs.length ? (needs.length === 1 ? "Needs attention: " : needs.length + " things need attention: ") +
      needs.join("; ") + "." : "Everything works.";
  }

  var shown = null;  // the last status shown, drawn again when the window changes size

  function show(status) {
    shown = status;
    showSummary(status);
    showDatabase(status);
    showPriceDatabase(status);
    showShop(status);
    showCounts(status);
    showChart(status);
    showDevices(status);
    text("updated", "version " + status.kestrel.version + ", running since " + clock(status.kestrel.started_at) +
      ", updated " + new Date(status.kestrel.now * 1000).toLocaleTimeString());
    if (status.kestrel.refresh_seconds > 0) refreshMs = status.kestrel.refresh_seconds * 1000;
  }

  function stale() {
    document.body.classList.add("stale");
    var banner = $("stale");
    banner.hidden = false;
    banner.textContent = lastGood ? "No answer from kestrel since " + lastGood.toLocaleTimeString() +
      ": the figures below are from then." : "No answer from kestrel.";
  }

  function refresh() {
    if (busy) return;
    busy = true;
    var abort = new AbortController();
    var giveUp = setTimeout(function () { abort.abort(); }, Math.max(2000, refreshMs - 500));
    fetch("status.json", { cache: "no-store", signal: abort.signal })
      .then(function (reply) {
        if (!reply.ok) throw new Error("HTTP " + reply.status);
        return reply.json();
      })
      .then(function (status) {
        show(status);
        lastGood = new Date();
        document.body.classList.remove("stale");
        $("stale").hidden = true;
      })
      .catch(stale)
      .then(function () {
        clearTimeout(giveUp);
        busy = false;
        clearTimeout(timer);
        timer = setTimeout(refresh, refreshMs);
      });
  }

  refresh();
  window.addEventListener("resize", function () { if (shown) showChart(shown); });
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible") { clearTimeout(timer); refresh(); }
  });
})();
