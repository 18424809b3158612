export type DownloadStatus =
  | "queued"
  | "probing"
  | "downloading"
  | "paused"
  | "finalizing"
  | "moving"
  | "completed"
  | "failed"
  | "cancelled";

export interface DownloadRecord {
  id: string;
  url: string;
  filename: string;
  save_path: string;
  category: string;
  status: string;
  total_size: number | null;
  downloaded: number;
  speed_bps: number;
  connections: number;
  accept_ranges: boolean;
  error: string | null;
  created_at: string;
  updated_at: string;
}

export interface AppSettings {
  theme: string;
  download_root: string;
  auto_categorize: boolean;
  default_connections: number;
  max_active_downloads: number;
  retry_count: number;
  retry_delay_ms: number;
  bandwidth_limit_kbps: number;
  close_to_tray: boolean;
  start_with_windows: boolean;
  check_for_updates: boolean;
}

export interface SegmentProgress {
  index: number;
  start: number;
  end: number | null;
  downloaded: number;
  total: number | null;
  status: string;
}

export interface SpeedTestResult {
  download_bps: number;
  latency_ms: number;
  bytes_tested: number;
  duration_ms: number;
}

export interface UpdateInfo {
  current_version: string;
  latest_version: string;
  available: boolean;
  download_url: string;
  sha256: string;
  notes: string | null;
  published_at: string | null;
}

export interface DetectedBrowser {
  id: string;
  name: string;
  installed: boolean;
  bridge_registered: boolean;
  extensions_page: string;
  extension_live: boolean;
  last_extension_contact_ms: number | null;
  extension_version: string | null;
  extension_id: string | null;
  extension_current: boolean;
}

export interface BrowserIntegrationStatus {
  extension_id: string;
  host_executable_found: boolean;
  native_manifest_found: boolean;
  chrome_registered: boolean;
  edge_registered: boolean;
  chromium_registered: boolean;
  extension_folder_found: boolean;
  extension_folder_path: string;
  extension_contacted: boolean;
  last_extension_contact_ms: number | null;
  detected_browsers: DetectedBrowser[];
}

export const CATEGORIES = ["Programs", "Compressed", "Images", "Videos", "Audio", "Documents", "Other"] as const;
export type Category = (typeof CATEGORIES)[number];

export type View = "all" | "active" | "completed" | "paused" | "failed" | "settings" | `category:${Category}`;
