"""The bot's own chat handlers, texts and helpers."""
