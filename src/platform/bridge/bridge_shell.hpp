#pragma once

#include "platform/bridge/gate.hpp"

// The bridge shell (TVL_SHELL=bridge) runs the application without a window system: its "window"
// is a loopback HTTP server on 127.0.0.1, port $TVL_BRIDGE_PORT (0 or unset: any free port). Once
// start-up is done it writes {"port":N,"token":"<hex>"} to the file $TVL_BRIDGE_INFO (mode 0600,
// through the private-file writer: a temporary file beside it renamed over it, a link under the
// name refused; to standard output when unset).
//
// The page, its assets and the favicon are public; /invoke, /shell and /events, and whatever no
// route takes, need the token (the route table says which route needs it) as
// "Authorization: Bearer <token>" (GET /events may carry "?token=<token>" instead), else 401. The
// page finds the token in its own address. Every request must name the bridge as its Host
// ("127.0.0.1:<port>" or "localhost:<port>"; without the port when it is 80; else 421), and one from another
// origin (Origin) or site (Sec-Fetch-Site "cross-site" or "same-site") gets 403; POST bodies must be
// application/json (415). There is no cookie: browsers share cookies between the ports of a host.
// A refused request ends its connection: nothing after its head is read as a request.
//
// Requests are read on one event-loop thread: the head (at most 64 KiB, else 431) within a few
// seconds, the body (at most 16 MiB, chunked too, else 413) within a time that follows its size;
// a connection that misses a deadline is closed, and a refused one is drained for one deadline in
// all. Only a request that showed the token may carry a body (else 413), and it alone reaches the
// main loop; its answer comes back to the event loop without a thread waiting for it. Of the
// connections that have never shown the token (a head still to come, a public or a refused
// request), at most a few hundred are kept: beyond them, the one that has waited longest is closed.
// The page's files are decompressed at most once.
//
// Its parts live in bridge/: the HTTP server, the gate (checks of a head), the routes, the event
// hub, the page's files and the simulated window.
//
//   GET  /, /<asset>                 the embedded front end ("br" when accepted), with the window's
//                                    content-security policy; index.html is not cached and may
//                                    not be framed. Every other reply is sent uncompressed.
//   POST /invoke/<command>           body: arguments object; 200 result, 400 {"error":"<text>"}
//   GET  /events                     Server-Sent Events "event: <name>" / "data: <compact JSON>"
//   GET  /shell/window               {"visible":b,"minimized":b,"focused":b,"title":s}
//   POST /shell/close-request        the user closes the main window
//   POST /shell/tray-click           a click on the tray icon
//   POST /shell/tray-menu/<item id>  a tray menu item
//   POST /shell/second-instance      body (optional): {"args":[...],"cwd":"..."}
//   POST /shell/dialog-answers       body: one JSON value, queued for the next dialog
//   POST /shell/folder-picker, /shell/message-dialog   the next queued answer, else
//                                    {"ask":"browser"}: the page asks its user in the browser
//   POST /shell/notification, /shell/notification-permission   {"ask":"browser"}: only the
//                                    browser can show one, with its own permission
//   POST /shell/app-version          the application's version
//   POST /shell/clipboard            body {"text": string}; {"ask":"browser"}: the browser's
//                                    clipboard is the user's
//   POST /shell/start-drag           does nothing; null
//   POST /shell/minimize, /shell/toggle-maximize, /shell/close   the page's window buttons
