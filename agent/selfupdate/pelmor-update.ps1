# The update task's launcher: reads the target the agent left in the run folder, runs this
# folder's agent with -update, and leaves its verdict in update-result for the agent and the
# command line. The task runs as the system account, whose environment names no channel: the
# values it passes on come from the node's config.env (each KEY as PELMOR_KEY, as the installer
# recorded them), then from update.env beside it, over the task's own environment; the keyring
# is the data folder's keyring.pem and the channel the maker's, as for the install, unless one of
# them names another.
$ErrorActionPreference = 'Continue'
$base = Split-Path -Parent $MyInvocation.MyCommand.Path
$data = Split-Path -Parent $base

# KEY=value lines, one per line; blank lines and "#" comments ignored, whitespace around "="
# trimmed, no quoting or expansion.
function Read-EnvFile([string]$path, [string]$prefix) {
  if (-not (Test-Path -LiteralPath $path -PathType Leaf)) { return }
  foreach ($raw in Get-Content -LiteralPath $path) {
    $line = $raw.Trim()
    if ($line -eq '' -or $line.StartsWith('#')) { continue }
    $eq = $line.IndexOf('=')
    if ($eq -lt 1) { continue }
    $name = $prefix + $line.Substring(0, $eq).Trim()
    [Environment]::SetEnvironmentVariable($name, $line.Substring($eq + 1).Trim(), 'Process')
  }
}
Read-EnvFile (Join-Path $data 'config.env') 'PELMOR_'
Read-EnvFile (Join-Path $base 'update.env') ''
if (-not $env:PELMOR_KEYRING) { $env:PELMOR_KEYRING = Join-Path $data 'keyring.pem' }
if (-not $env:PELMOR_CHANNEL_URL) { $env:PELMOR_CHANNEL_URL = 'https://releases.pelmor.org' }

$runDir = $env:UPDATE_RUN_DIR
if (-not $runDir) { $runDir = Join-Path $data 'run' }
$target = 'stable'
$targetFile = Join-Path $runDir 'update-target'
if (Test-Path -LiteralPath $targetFile -PathType Leaf) {
  $first = Get-Content -LiteralPath $targetFile -TotalCount 1
  if ($null -ne $first) { $target = ([string]$first).Trim() }
}
if (-not $target) { $target = 'stable' }

function Stamp { Get-Date -Format 'yyyy/MM/dd HH:mm:ss' }
$agent = Join-Path $base 'pelmor-agent.exe'
Write-Output "$(Stamp) update: running $agent -update $target"
$env:UPDATE_BASE = $base
$env:UPDATE_RUN_DIR = $runDir
$out = & $agent -update $target
$code = $LASTEXITCODE
$line = [string]($out | Select-Object -Last 1)
if ($code -eq 0) { $word = 'ok' } else { $word = 'failed' }
New-Item -ItemType Directory -Force -Path $runDir | Out-Null
$tmp = Join-Path $runDir "update-result.$PID.tmp"
[IO.File]::WriteAllText($tmp, "$word $line`n")
Move-Item -LiteralPath $tmp -Destination (Join-Path $runDir 'update-result') -Force
Write-Output "$(Stamp) update: $word $line"
exit $code
