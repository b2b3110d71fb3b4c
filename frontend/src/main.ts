import './style.css';
import { Version, errorText } from './bridge';

async function start(): Promise<void> {
  const target = document.getElementById('app-version');
  if (!target) return;
  try {
    target.textContent = await Version();
  } catch (err) {
    target.textContent = errorText(err);
  }
}

void start();
