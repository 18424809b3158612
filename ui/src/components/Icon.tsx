// Small line icons drawn inline, so the page needs no icon font or extra files.
const PATHS: Record<string, string> = {
  download: "M12 4v11m0 0-4.5-4.5M12 15l4.5-4.5M5 19h14",
  programs: "M4 5h16v11H4zM9 20h6M12 16v4",
  compressed: "M6 3h12v18H6zM12 3v2m0 2v2m0 2v2m-1.5 2h3v3h-3z",
  images: "M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4M15.5 9.5h.01",
  videos: "M4 6h11v12H4zM15 10l5-3v10l-5-3",
  audio: "M9 18V6l10-2v12M9 18a3 3 0 1 1-3-3 3 3 0 0 1 3 3zm10-2a3 3 0 1 1-3-3 3 3 0 0 1 3 3z",
  documents: "M7 3h7l4 4v14H7zM14 3v4h4M10 12h5M10 16h5",
  other: "M4 7h6l2 2h8v10H4z",
  pause: "M8 5v14M16 5v14",
  play: "M7 5l12 7-12 7z",
  stop: "M6 6h12v12H6z",
  folder: "M3 6h6l2 2h10v11H3z",
  move: "M3 6h6l2 2h10v11H3zM10 13.5h6m-2.5-2.5 2.5 2.5-2.5 2.5",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6",
  close: "M6 6l12 12M18 6 6 18",
  minimize: "M6 12h12",
  maximize: "M6 6h12v12H6z",
  search: "M11 18a7 7 0 1 1 0-14 7 7 0 0 1 0 14zM16 16l4 4",
  settings: "M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM12 2v3m0 14v3M2 12h3m14 0h3M5 5l2 2m10 10 2 2M5 19l2-2M17 7l2-2",
  all: "M4 6h16M4 12h16M4 18h16",
  active: "M4 13l4-4 4 4 8-8",
  completed: "M5 12l5 5L20 7",
  failed: "M12 8v5m0 3h.01M12 3l9 17H3z",
  tray: "M4 14h4l2 3h4l2-3h4v5H4zM6 5h12l2 9H4z",
  check: "M5 12l5 5L20 7",
  alert: "M12 7v6m0 4h.01",
};

export function Icon({ name, className }: { name: string; className?: string }) {
  return (
    <svg className={`icon ${className ?? ""}`} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d={PATHS[name] ?? PATHS.download} />
    </svg>
  );
}

export const BRAND_MARK = "/assets/olvane-pos-BfrGpvY-.png";
