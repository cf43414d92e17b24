// Reads lines of "<record>\t<JSON>" and prints, per line, the record's JSON as encoding/json
// writes it back after decoding, or "error: " and the decoding error.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"time"
)

type QuorumState struct {
	Primary   bool  `json:"primary"`
	Quorate   bool  `json:"quorate"`
	Connected int64 `json:"connected"`
	Diskful   bool  `json:"diskful"`
	UpToDate  bool  `json:"uptodate"`
}

type PeerState struct {
	Name      string `json:"name"`
	NodeID    int64  `json:"node_id"`
	Connected bool   `json:"connected"`
	Role      string `json:"role"`
	Diskful   bool   `json:"diskful"`
	UpToDate  bool   `json:"uptodate"`
}

type Cluster struct {
	QuorumState
	Peers []PeerState `json:"peers,omitempty"`
}

type BackupReport struct {
	Snapshot      string   `json:"snapshot,omitempty"`
	Apps          []string `json:"apps,omitempty"`
	FilesSnapshot string   `json:"filesSnapshot,omitempty"`
	FilesAreas    []string `json:"filesAreas,omitempty"`
	Files         int64    `json:"files"`
	BytesAdded    int64    `json:"bytesAdded"`
	Error         string   `json:"error,omitempty"`
	WrongKey      bool     `json:"wrongKey,omitempty"`
}

type BackupState struct {
	Running bool          `json:"running"`
	Report  *BackupReport `json:"report,omitempty"`
}

type FilesTickReport struct {
	At        time.Time `json:"at"`
	Volume    int64     `json:"volume"`
	Slack     int64     `json:"slack"`
	DataUsed  int64     `json:"data_used"`
	FilesUsed int64     `json:"files_used"`
	FilesCap  int64     `json:"files_cap"`
	FilesFree int64     `json:"files_free"`
	Target    int64     `json:"target"`
	Taken     []string  `json:"taken,omitempty"`
	Pruned    []string  `json:"pruned,omitempty"`
	Shed      []string  `json:"shed,omitempty"`
	Expired   []string  `json:"expired,omitempty"`
	Short     bool      `json:"short,omitempty"`
	Errors    []string  `json:"errors,omitempty"`
}

type FilesTickState struct {
	Running bool             `json:"running"`
	Report  *FilesTickReport `json:"report,omitempty"`
}

type Entry struct {
	EntryID string `json:"entry_id"`
	Domain  string `json:"domain"`
	State   string `json:"state"`
}

type DBReport struct {
	Checked     string     `json:"checked,omitempty"`
	Verdict     string     `json:"verdict,omitempty"`
	Candidate   string     `json:"candidate,omitempty"`
	CandidateAt *time.Time `json:"candidate_at,omitempty"`
	Why         string     `json:"why,omitempty"`
}

type DBCheckState struct {
	Running bool      `json:"running"`
	Report  *DBReport `json:"report,omitempty"`
}

type Sample struct {
	Serving bool
	Token   string
}

type Handoff struct {
	Code     string    `json:"code"`
	Name     string    `json:"name,omitempty"`
	Username string    `json:"username,omitempty"`
	Language string    `json:"language,omitempty"`
	Issued   time.Time `json:"issued"`
}

type Nesk struct {
	State     string     `json:"state"`
	Name      string     `json:"name"`
	Email     string     `json:"email,omitempty"`
	Reason    string     `json:"reason,omitempty"`
	CertUntil *time.Time `json:"certUntil,omitempty"`
	Resolves  string     `json:"resolves,omitempty"`
	Address   string     `json:"address,omitempty"`
}

type BackupRun struct {
	At         time.Time `json:"at"`
	Snapshot   string    `json:"snapshot,omitempty"`
	BytesAdded int64     `json:"bytesAdded"`
	Size       int64     `json:"size,omitempty"`
	Error      string    `json:"error,omitempty"`
	WrongKey   bool      `json:"wrongKey,omitempty"`
}

type BackupEnd struct {
	Started time.Time `json:"started"`
	Failed  bool      `json:"failed,omitempty"`
	Detail  string    `json:"detail"`
}

type Backup struct {
	Folder         string      `json:"folder"`
	On             bool        `json:"on"`
	Previous       string      `json:"previous,omitempty"`
	Nights         []BackupRun `json:"nights,omitempty"`
	OffsiteIn      string      `json:"offsiteIn,omitempty"`
	OffsiteSynced  bool        `json:"offsiteSynced,omitempty"`
	OffsiteUnknown bool        `json:"offsiteUnknown,omitempty"`
	Running        *time.Time  `json:"running,omitempty"`
	Ended          *BackupEnd  `json:"ended,omitempty"`
}

type App struct {
	Name          string `json:"name"`
	Available     bool   `json:"available,omitempty"`
	Version       string `json:"version,omitempty"`
	Identity      string `json:"identity,omitempty"`
	Title         string `json:"title"`
	Functionality string `json:"functionality"`
	Description   string `json:"description"`
	Icon          string `json:"icon,omitempty"`
	Homepage      string `json:"homepage"`
}

type CatalogApp struct {
	App
	Wished    bool   `json:"wished,omitempty"`
	Installed bool   `json:"installed,omitempty"`
	Running   string `json:"running,omitempty"`
	Update    bool   `json:"update,omitempty"`
}

type Catalog struct {
	Fetched time.Time    `json:"fetched"`
	Apps    []CatalogApp `json:"apps"`
}

type AppRelease struct {
	Name    string `json:"name"`
	Title   string `json:"title"`
	Running string `json:"running"`
	Latest  string `json:"latest"`
	Update  bool   `json:"update"`
}

type TierUsage struct {
	Total        int64 `json:"total"`
	Cap          int64 `json:"cap"`
	Members      int64 `json:"members"`
	Measured     bool  `json:"measured,omitempty"`
	Current      int64 `json:"current,omitempty"`
	Uncompressed int64 `json:"uncompressed,omitempty"`
	History      int64 `json:"history,omitempty"`
}

type AppUsage struct {
	Data      *TierUsage `json:"data,omitempty"`
	Files     *TierUsage `json:"files,omitempty"`
	Cache     *TierUsage `json:"cache,omitempty"`
	Measuring bool       `json:"measuring,omitempty"`
}

type BackupApp struct {
	Name    string    `json:"name"`
	Version string    `json:"version,omitempty"`
	TakenAt time.Time `json:"takenAt"`
}

type BackupListing struct {
	ID    string      `json:"id"`
	At    time.Time   `json:"at"`
	Own   bool        `json:"own"`
	Apps  []BackupApp `json:"apps,omitempty"`
	Added int64       `json:"added,omitempty"`
	Size  int64       `json:"size,omitempty"`
}

func record(name string) any {
	switch name {
	case "Cluster":
		return &Cluster{}
	case "BackupState":
		return &BackupState{}
	case "FilesTickState":
		return &FilesTickState{}
	case "Entry":
		return &Entry{}
	case "DBCheckState":
		return &DBCheckState{}
	case "Sample":
		return &Sample{}
	case "Handoff":
		return &Handoff{}
	case "Nesk":
		return &Nesk{}
	case "Backup":
		return &Backup{}
	case "Catalog":
		return &Catalog{}
	case "AppRelease":
		return &AppRelease{}
	case "AppUsage":
		return &AppUsage{}
	case "BackupListing":
		return &BackupListing{}
	}
	return nil
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		name, text, _ := strings.Cut(in.Text(), "\t")
		v := record(name)
		if v == nil {
			fmt.Println("error: no record " + name)
			continue
		}
		if err := json.Unmarshal([]byte(text), v); err != nil {
			fmt.Println("error: " + err.Error())
			continue
		}
		out, err := json.Marshal(v)
		if err != nil {
			fmt.Println("error: " + err.Error())
			continue
		}
		fmt.Println(string(out))
	}
}
