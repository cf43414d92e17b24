/*
 * Supplies the plain-language text that goes with a backup folder, telling its owner what it holds
 * and how to restore it with restic alone.
 */
#include "agent/host/backup/backup_store.h"

namespace pelmor::host {

std::string_view BackupStoreReadme() {
  // The raw literal begins right after the parenthesis, so the title is the first line with no
  // blank one above it, and the quotes and backslashes in the commands stand as typed.
  return R"(Pelmor Backup
=============

This folder holds the encrypted nightly backups of your Pelmor home server.

Every night Pelmor copies the data of your apps into it, and then, as a backup
of their own, the files you keep in those apps: photos, media and documents.

It is a standard restic repository (https://restic.net). Only your recovery key
opens it; Pelmor shows that key in the Backup section of its dashboard. Whoever
holds this folder and that key holds everything in it; without the key nobody
can read it.

To get your files back on any computer, even without Pelmor: install restic,
then restore the latest snapshot of this folder into a folder of your choice,
typing the recovery key when restic asks for the password. The apps' data
carries the tag "data" and lies under run/pelmor/backup/data in the restored
tree; your own files carry the tag "files" and lie under
run/pelmor/backup/files. Either, or both:

  restic -r "/path/to/Pelmor Backup" restore latest --tag data \
      --target ~/pelmor-restore
  restic -r "/path/to/Pelmor Backup" restore latest --tag files \
      --target ~/pelmor-restore

Deleting this folder deletes your backups. Pelmor never deletes it.
)";
}

}  // namespace pelmor::host
