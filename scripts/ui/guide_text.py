"""Wording of the two memory import guides, shared by the guide pages, their PDFs and step pictures.

Everything a provider changes is a field of PROVIDERS; a step whose text names no provider gives
the same picture in both guides, so the store keeps one copy of it.
"""

PROVIDERS = {
    "chatgpt": {
        "name": "ChatGPT",
        "help": [
            ("ChatGPT help centre", "https://help.openai.com/"),
            ("OpenAI privacy policy", "https://openai.com/policies/privacy-policy/"),
        ],
        "settings": "Settings › Data controls",
        "memory": "Settings › Personalization › Memory",
    },
    "claude": {
        "name": "Claude",
        "help": [
            ("Claude help centre", "https://support.anthropic.com/"),
            ("Anthropic privacy policy", "https://www.anthropic.com/legal/privacy"),
        ],
        "settings": "Settings › Privacy",
        "memory": "Settings › Profile",
    },
}

INTRO = (
    "This guide shows how to bring what {name} knows about you into Vostrel's memory, "
    "and how to export your {name} data for a later, local import."
)

NOTE = (
    "The pictures are illustrations made for this guide, not screenshots of {name}. "
    "The import controls shown in Vostrel are planned. Opening this guide starts no account "
    "action, export, command or memory write."
)

# (walkthrough id, title, [(step number, caption, detail, picture kind, provider-specific)])
WALKTHROUGHS = [
    ("profile", "Bring an AI profile", [
        (1, "Open a new chat in {name}", "Start a fresh conversation so the answer draws only on what {name} keeps about you.", "chat", True),
        (2, "Send the copy prompt", "Paste the prompt below into {name} and send it as it is.", "prompt", True),
        (3, "Read the answer line by line", "Remove anything that is wrong, private or that you would rather not keep.", "review", False),
        (4, "Copy the reviewed answer", "Copy only the text you checked. It stays on your computer until you choose to save it.", "copy", False),
    ]),
    ("quiet", "Prepare a quiet draft (planned)", [
        (1, "Open a command-line assistant for {name}", "A planned Vostrel control will prepare the request for you; nothing runs on its own.", "terminal", True),
        (2, "Let it write a local draft", "The draft is written to a file on your computer, quietly and without sending it anywhere.", "draft", False),
        (3, "Nothing is saved yet", "Memory stays unchanged until you have read the draft and accepted it.", "lock", False),
        (4, "Review the draft", "Keep the lines that are right, edit the rest, and drop what you do not want kept.", "review", False),
    ]),
    ("export", "Export your {name} data", [
        (1, "Open {name} settings", "Sign in to {name} in your browser and open {settings}.", "settings", True),
        (2, "Find the export", "Look for the control that exports your data or conversations.", "find", True),
        (3, "Request the export", "Confirm the request. {name} prepares the archive; this can take a while.", "request", True),
        (4, "Wait for the email", "{name} sends a message with a download link to your account's address.", "mail", True),
    ]),
    ("archive", "Download and review the archive", [
        (5, "Download the archive from {name}", "Use the link in the email soon: such links expire after a time.", "download", True),
        (6, "Inspect what it holds", "List the files of the {name} archive before anything is read from them.", "inspect", True),
        (7, "Review what would be kept", "Go through conversations and memories and mark what belongs in your profile.", "review", True),
        (8, "Keep only what you approved", "Nothing from the {name} archive is saved until you approve it.", "approve", True),
    ]),
]

REVIEW = [
    "Read every line before you save it: an assistant can be wrong about you.",
    "Remove secrets, account numbers, health and payment details, and anything about other people.",
    "Prefer what you stated yourself over what was inferred, and correct inferences that are wrong.",
    "Saving is always your own step; nothing in this guide saves for you.",
]

PROCESSING = [
    "Every entry of the archive is inventoried before anything is read.",
    "Files are parsed locally on your computer; nothing in the archive is executed.",
    "Unsupported and damaged files are listed with the reason they were skipped.",
    "Large archives are handled in bounded batches that can resume after a pause.",
    "A summary by a cloud service is made only with your separate consent.",
]


def step_picture_name(walk_index, number):
    return "page-%d-step-%02d.png" % (walk_index + 1, number)


def fill(text, provider):
    p = PROVIDERS[provider]
    return text.format(name=p["name"], settings=p["settings"], memory=p["memory"])
