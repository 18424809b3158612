// The move and delete flows, shared by the table and the status window.
import type { Api } from "./ipc";
import type { DownloadRecord } from "./types";
import { errorText, parentFolder } from "./format";

type Run = (work: () => Promise<unknown>) => Promise<void>;

export async function moveFlow(
  api: Api,
  record: DownloadRecord,
  run: Run,
  upsert: (r: DownloadRecord) => void,
  onError: (text: string) => void,
): Promise<void> {
  let folder: string | null;
  try {
    folder = await api.pickFolder(`Move ${record.filename}`, parentFolder(record.save_path));
  } catch (e) {
    onError(errorText(e));
    return;
  }
  if (folder === null || folder.trim() === "") return;
  const target = folder;
  await run(async () => upsert(await api.moveDownload(record.id, target)));
}

export async function deleteFlow(
  api: Api,
  record: DownloadRecord,
  run: Run,
  onRemoved: (id: string) => void,
  onError: (text: string) => void,
): Promise<void> {
  let ok: boolean;
  try {
    ok = await api.confirm(
      "Delete downloaded file",
      `Delete “${record.filename}” from this PC?\n\nThis removes the downloaded file from disk and removes it from TVL history.`,
    );
  } catch (e) {
    onError(errorText(e));
    return;
  }
  if (!ok) return;
  await run(async () => {
    await api.removeDownload(record.id, true);
    // Gone from the list at once; only a removal the back end refused keeps the row.
    onRemoved(record.id);
  });
}
